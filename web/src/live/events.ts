// The events of a project's live stream, as the service sends them.

export const LIVE_EVENT_TYPES = [
  'project.created',
  'project.updated',
  'phase.changed',
  'run.queued',
  'run.started',
  'run.waiting_approval',
  'run.completed',
  'run.failed',
  'run.cancelled',
  'run.paused',
  'agent.started',
  'agent.completed',
  'agent.progress',
  'agent.plan',
  'agent.step',
  'message.created',
  'message.completed',
  'message.delta',
  'artifact.proposed',
  'artifact.approved',
  'artifact.rejected',
  'approval.requested',
  'approval.decided',
  'epic.created',
  'epic.updated',
  'epic.status_changed',
  'story.created',
  'story.updated',
  'story.status_changed',
  'story.blocked',
  'dependency.created',
  'comment.created',
  'comment.resolved',
  'decision.opened',
  'decision.resolved',
  'budget.threshold_reached',
  'export.ready',
  'document.uploaded',
  'integration.synced',
  'tasks.created',
  'task.status_changed',
  'team.unlocked',
  'tool_run.updated',
] as const;

export type LiveEventType = (typeof LIVE_EVENT_TYPES)[number];

export interface LiveEvent {
  type: string;
  seq?: number;
  correlationId?: string | null;
  aggregate?: { type?: string; id?: string } | null;
  actor?: { role?: string | null } | null;
  payload?: Record<string, unknown> | null;
  createdAt?: string;
}

const AGENT_TYPES = new Set(['agent.started', 'agent.completed', 'agent.progress', 'agent.plan', 'agent.step']);

/** The run an event belongs to: its correlation id, else a run aggregate's id; agent events prefer payload.runId. */
export function runIdOf(event: LiveEvent): string | null {
  if (AGENT_TYPES.has(event.type)) {
    const fromPayload = event.payload?.runId;
    if (typeof fromPayload === 'string' && fromPayload !== '') return fromPayload;
  }
  if (typeof event.correlationId === 'string' && event.correlationId !== '') return event.correlationId;
  if (event.aggregate?.type === 'run' && typeof event.aggregate.id === 'string' && event.aggregate.id !== '') {
    return event.aggregate.id;
  }
  return null;
}
