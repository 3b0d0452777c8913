// How the live activity names agent roles and what they are doing.

const ROLE_LABELS: Readonly<Record<string, string>> = {
  ORCHESTRATOR: 'Assistant',
  BUSINESS_ANALYST: 'Business Analyst',
  PRODUCT_MANAGER: 'PM',
  CRITICAL_REVIEWER: 'Reviewer',
  UX_DESIGNER: 'UX Designer',
  UI_DESIGNER: 'UI Designer',
  ARCHITECT: 'Tech Lead',
  SCRUM_MASTER: 'Scrum Master',
  DEVELOPER: 'Developer',
  QA: 'QA',
  SECURITY: 'Security',
  DEVOPS: 'DevOps',
  DOCUMENTATION: 'Docs',
  GROWTH_LEAD: 'Growth Lead',
  MARKET_ANALYST: 'Market Analyst',
  BRAND_STRATEGIST: 'Brand Strategist',
  GROWTH_STRATEGIST: 'Growth Strategist',
  CONTENT_STRATEGIST: 'Content Strategist',
  CREATIVE_DIRECTOR: 'Creative Director',
  PERFORMANCE_MARKETER: 'Performance Marketer',
  SOCIAL_MANAGER: 'Social Media Manager',
  SEO_SPECIALIST: 'SEO & Content',
  LIFECYCLE_MARKETER: 'Lifecycle Marketer',
  MARKETING_ANALYST: 'Measurement Analyst',
  BRAND_GUARDIAN: 'Brand & Compliance',
};

const NODE_DETAILS: Readonly<Record<string, string>> = {
  load_context: 'Reading the project',
  classify_intent: 'Understanding your message',
  discovery: 'Shaping the product context',
  critique: 'Reviewing for gaps and risks',
  draft_prd: 'Writing the PRD',
  plan_work: 'Planning features and stories',
  design_architecture: 'Designing the architecture',
  change_request: 'Analysing the change impact',
  gate: 'Waiting for your approval',
  apply_change: 'Applying the approved change',
  finalize: 'Preparing the build handoff',
  answer: 'Answering',
  status_report: 'Summarising status',
  respond_comment: 'Replying',
  build_attempt: 'Writing code and running checks',
  qa_review: 'Reviewing the change',
  publish_build: 'Publishing the change',
  research: 'Researching the market and competitors',
  design_ux: 'Designing the flows and screens',
  review: 'Reviewing the work',
  test_design: 'Designing the tests',
  validate_prd: 'Checking the PRD',
  readiness_check: 'Checking the build is ready to start',
  import_codebase: 'Reading your codebase',
  style_directions: 'Proposing style directions',
};

export const DEFAULT_ROLE_LABEL = 'Assistant';
export const DEFAULT_DETAIL = 'Working';
export const QUEUED_LABEL = 'AI team';
export const QUEUED_DETAIL = 'Getting started';

export function roleLabel(role: unknown): string {
  return typeof role === 'string' && Object.hasOwn(ROLE_LABELS, role) ? ROLE_LABELS[role] : DEFAULT_ROLE_LABEL;
}

export function nodeDetail(node: unknown): string {
  return typeof node === 'string' && Object.hasOwn(NODE_DETAILS, node) ? NODE_DETAILS[node] : DEFAULT_DETAIL;
}
