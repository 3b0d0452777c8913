// What every screen of a signed-in user has around it: the navigation, and
// the background hooks that follow the local agent.
import type { ReactNode } from 'react';
import { AgentWatcher } from '../desktop/AgentWatcher';
import { PermissionPrompts } from '../desktop/PermissionPrompts';
import { Link, usePathname } from '../router';

const SECTIONS = [
  { to: '/dashboard', label: 'Projects' },
  { to: '/agents', label: 'Agents' },
  { to: '/onboarding', label: 'Get started' },
  { to: '/billing', label: 'Billing' },
  { to: '/connect-agent', label: 'Pair a computer' },
];

function isCurrent(section: string, pathname: string): boolean {
  if (section === '/dashboard') return pathname === '/dashboard' || pathname.startsWith('/projects/');
  return pathname === section || pathname.startsWith(`${section}/`);
}

export function SignedInLayout({ children, agentHooks = true }: { children: ReactNode; agentHooks?: boolean }) {
  const pathname = usePathname();
  return (
    <div className="layout">
      <nav className="app-nav" aria-label="Sections">
        <span className="app-nav-brand" aria-hidden="true">
          Orvane
        </span>
        <ul className="app-nav-list">
          {SECTIONS.map((section) => (
            <li key={section.to}>
              <Link
                to={section.to}
                className="app-nav-link"
                aria-current={isCurrent(section.to, pathname) ? 'page' : undefined}
              >
                {section.label}
              </Link>
            </li>
          ))}
        </ul>
      </nav>
      {agentHooks && <PermissionPrompts />}
      {children}
      {agentHooks && <AgentWatcher />}
    </div>
  );
}
