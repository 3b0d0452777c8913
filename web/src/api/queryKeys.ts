// The query cache's keys, in one place, so that the live stream can mark
// exactly the data an event touched. Everything of one project lives under
// ["project", id]; the project's own record is that key alone.
import type { StaleMark } from '../live/staleness';

export const QueryKeys = {
  currentUser: ['auth', 'me'] as const,
  projectList: ['projects', 'list'] as const,
  project: (projectId: string) => ['project', projectId] as const,
  projectPart: (projectId: string, part: string) => ['project', projectId, part] as const,
  conversationMessages: (projectId: string, conversationId: string) =>
    ['project', projectId, 'messages', conversationId] as const,
  bridgeDevices: ['agent-bridge', 'devices'] as const,
  permissions: ['agent-bridge', 'permissions'] as const,
  oauthProviders: ['auth', 'oauth', 'providers'] as const,
  notifications: ['notifications'] as const,
};

export interface MarkTarget {
  queryKey: readonly unknown[];
  /** Only this key, not the keys below it. */
  exact: boolean;
}

const PROJECT_PARTS: Partial<Record<StaleMark, string>> = {
  runs: 'runs',
  release: 'release',
  overview: 'overview',
  productContext: 'product-context',
  aiTeam: 'ai-team',
  tools: 'tools',
  tasks: 'tasks',
  builds: 'builds',
  epics: 'epics',
  stories: 'stories',
  files: 'files',
  decisions: 'decisions',
  exports: 'exports',
  integrations: 'integrations',
  usage: 'usage',
  toolRuns: 'tool-runs',
};

export function markTarget(projectId: string, mark: StaleMark): MarkTarget {
  switch (mark) {
    case 'project':
      return { queryKey: QueryKeys.project(projectId), exact: true };
    case 'projectList':
      return { queryKey: QueryKeys.projectList, exact: false };
    case 'currentUser':
      return { queryKey: QueryKeys.currentUser, exact: true };
    case 'bridgeDevices':
      return { queryKey: QueryKeys.bridgeDevices, exact: false };
    case 'notifications':
      return { queryKey: QueryKeys.notifications, exact: false };
    default:
      return { queryKey: QueryKeys.projectPart(projectId, PROJECT_PARTS[mark] ?? mark), exact: false };
  }
}
