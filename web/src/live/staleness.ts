// Which cached data of a project an event makes stale. Marks are collected
// and applied together shortly after the first one, so that a burst of
// events refreshes each data set once.
import type { LiveEvent } from './events';

export type StaleMark =
  | 'bridgeDevices'
  | 'runs'
  | 'release'
  | 'overview'
  | 'productContext'
  | 'aiTeam'
  | 'project'
  | 'projectList'
  | 'currentUser'
  | 'tools'
  | 'tasks'
  | 'builds'
  | 'epics'
  | 'stories'
  | 'files'
  | 'decisions'
  | 'exports'
  | 'integrations'
  | 'usage'
  | 'notifications'
  | 'toolRuns';

export interface MessageAppend {
  conversationId: string;
  message: { id?: unknown } & Record<string, unknown>;
}

export interface Staleness {
  marks: StaleMark[];
  /** A finished message to add to its conversation's cached list. */
  append: MessageAppend | null;
}

const starts = (type: string, ...prefixes: string[]) => prefixes.some((prefix) => type.startsWith(prefix));

export function stalenessOf(event: LiveEvent): Staleness {
  const { type } = event;
  const none: Staleness = { marks: [], append: null };
  if (type === 'agent.step' || type === 'agent.progress' || type === 'agent.plan') return none;
  if (type === 'message.created' || type === 'message.completed') {
    const { message, conversationId } = event.payload ?? {};
    if (typeof message === 'object' && message !== null && typeof conversationId === 'string' && conversationId !== '') {
      return { marks: [], append: { conversationId, message: message as MessageAppend['message'] } };
    }
    return none;
  }
  if (type === 'tool_run.updated') return { marks: ['toolRuns'], append: null };
  if (starts(type, 'run.', 'agent.')) {
    return { marks: ['bridgeDevices', 'runs', 'release', 'overview', 'productContext', 'aiTeam'], append: null };
  }
  if (starts(type, 'artifact.', 'approval.') || type === 'phase.changed') {
    return { marks: ['project', 'projectList', 'currentUser'], append: null };
  }
  if (type === 'team.unlocked') return { marks: ['aiTeam', 'tools'], append: null };

  const marks: StaleMark[] = [];
  if (starts(type, 'story.', 'task.') || type === 'tasks.created') {
    marks.push('aiTeam', 'tasks');
    if (starts(type, 'story.')) marks.push('builds');
  }
  if (starts(type, 'epic.', 'story.', 'comment.') || type === 'dependency.created') {
    marks.push('epics', 'stories', 'overview');
    if (starts(type, 'epic.')) marks.push('files');
    return { marks, append: null };
  }
  if (starts(type, 'decision.')) {
    marks.push('decisions', 'overview', 'stories');
    return { marks, append: null };
  }
  if (type === 'export.ready') marks.push('exports');
  else if (type === 'integration.synced') marks.push('integrations');
  else if (type === 'budget.threshold_reached') marks.push('usage');
  marks.push('notifications');
  return { marks, append: null };
}

export const MARK_BATCH_MS = 300;

/** Collects marks and applies each distinct one once, `MARK_BATCH_MS` after the first mark of a batch. */
export class MarkBatcher {
  private pending = new Set<StaleMark>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly apply: (marks: ReadonlySet<StaleMark>) => void) {}

  add(marks: readonly StaleMark[]): void {
    if (marks.length === 0) return;
    for (const mark of marks) this.pending.add(mark);
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const batch = this.pending;
      this.pending = new Set();
      this.apply(batch);
    }, MARK_BATCH_MS);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending.clear();
  }
}
