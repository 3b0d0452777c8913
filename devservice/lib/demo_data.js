// The fixed demo world: one account in one organisation with a handful of projects, and a project of
// another organisation so that the "no access" answer can be exercised.

export const kDemoEmail = 'demo@orvane.dev';
export const kDemoPassword = 'demo-password';

const organization = { id: 'org_demo', slug: 'acme-team', name: 'Acme Team', plan: 'free', role: 'OWNER' };

export const demoUser = {
  id: 'usr_demo',
  email: kDemoEmail,
  name: 'Dana Demo',
  avatarUrl: null,
  organization,
};

export const users = [{ ...demoUser, password: kDemoPassword }];

const day = 24 * 60 * 60 * 1000;
const base = Date.parse('2025-01-06T09:00:00.000Z');
const at = (days) => new Date(base + days * day).toISOString();

export const projects = [
  {
    id: 'prj_checkout',
    organizationId: 'org_demo',
    slug: 'checkout-revamp',
    name: 'Checkout revamp',
    description: 'A faster checkout with saved cards and one-page review.',
    phase: 'BUILD',
    status: 'ACTIVE',
    createdAt: at(0),
    updatedAt: at(9),
  },
  {
    id: 'prj_field',
    organizationId: 'org_demo',
    slug: 'field-app',
    name: 'Field app',
    description: 'An offline-first app for technicians on site visits.',
    phase: 'DESIGN',
    status: 'ACTIVE',
    createdAt: at(2),
    updatedAt: at(8),
  },
  {
    id: 'prj_docs',
    organizationId: 'org_demo',
    slug: 'help-centre',
    name: 'Help centre',
    description: 'Searchable product documentation with guided answers.',
    phase: 'DISCOVERY',
    status: 'ACTIVE',
    createdAt: at(4),
    updatedAt: at(7),
  },
  {
    id: 'prj_launch',
    organizationId: 'org_demo',
    slug: 'spring-launch',
    name: 'Spring launch',
    description: 'Campaigns and landing pages for the spring release.',
    phase: 'PLANNING',
    status: 'PAUSED',
    createdAt: at(5),
    updatedAt: at(6),
  },
  {
    id: 'prj_other',
    organizationId: 'org_other',
    slug: 'not-yours',
    name: 'Another organisation’s project',
    description: 'Belongs to an organisation the demo account is not a member of.',
    phase: 'BUILD',
    status: 'ACTIVE',
    createdAt: at(1),
    updatedAt: at(1),
  },
];
