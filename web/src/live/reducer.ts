// Builds the live state of an open project from its events: which runs have
// an agent at work (and on what), and the answers still being written.
import { runIdOf, type LiveEvent } from './events';
import { nodeDetail, QUEUED_DETAIL, QUEUED_LABEL, roleLabel, DEFAULT_DETAIL } from './labels';

export const MAX_STEPS = 8;

export interface StepEntry {
  kind: string;
  title: string;
  status: string | null;
  at: string;
}

export interface ActivityEntry {
  role: string | null;
  label: string;
  detail: string;
  status: 'RUNNING';
  startedAt: string;
  steps: StepEntry[];
  plan?: unknown[];
  currentStep: number;
}

export interface StreamEntry {
  conversationId: string | null;
  role: string | null;
  text: string;
}

export interface ProjectLiveState {
  connected: boolean;
  activity: Readonly<Record<string, ActivityEntry>>;
  streams: Readonly<Record<string, StreamEntry>>;
}

export const emptyLiveState: ProjectLiveState = { connected: false, activity: {}, streams: {} };

const TERMINAL_RUN_TYPES = new Set(['run.waiting_approval', 'run.completed', 'run.failed', 'run.cancelled', 'run.paused']);

// A step titled with the raw id of a tool call says nothing to a person; it is
// replaced as soon as a step with a real title arrives.
const RAW_TOOL_CALL_ID = /^(toolu_|call_)\w+$/;

const textOr = (value: unknown, fallback: string) => (typeof value === 'string' && value !== '' ? value : fallback);
const roleOf = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

function without<T>(map: Readonly<Record<string, T>>, key: string): Readonly<Record<string, T>> {
  if (!Object.hasOwn(map, key)) return map;
  const rest = { ...map };
  delete rest[key];
  return rest;
}

function asNumber(value: unknown, fallback: number): number {
  if (value === undefined || value === null) return fallback;
  const number = Number(value);
  return Number.isFinite(number) ? number : fallback;
}

// The fields "agent.plan", "agent.step" and "agent.progress" share: who is at work and since when.
function continued(entry: ActivityEntry | undefined, payload: Record<string, unknown>, startedAt: string) {
  const role = roleOf(payload.role) ?? entry?.role ?? null;
  return {
    role,
    label: entry?.label ?? roleLabel(role),
    detail: entry?.detail ?? DEFAULT_DETAIL,
    status: 'RUNNING' as const,
    startedAt: entry?.startedAt ?? startedAt,
    steps: entry?.steps ?? [],
  };
}

function withProgress(entry: ActivityEntry | undefined, payload: Record<string, unknown>, createdAt: string): ActivityEntry {
  const step: StepEntry = {
    kind: textOr(payload.kind, 'tool'),
    title: typeof payload.title === 'string' ? payload.title : '',
    status: textOr(payload.status, '') || null,
    at: textOr(payload.at, createdAt),
  };
  const old = (entry?.steps ?? []).filter((item) => !RAW_TOOL_CALL_ID.test(item.title));
  // A step that reports a status completes the earlier step of the same title.
  let remaining = old.filter((item) => !(item.title === step.title && item.status === null));
  if (step.status !== null && remaining.length === old.length) {
    const firstOpen = remaining.findIndex((item) => item.status === null);
    if (firstOpen >= 0) remaining = remaining.filter((_, index) => index !== firstOpen);
  }
  const base = continued(entry, payload, step.at);
  const next: ActivityEntry = {
    ...base,
    steps: [step, ...remaining].slice(0, MAX_STEPS),
    currentStep: entry?.currentStep ?? 0,
  };
  if (entry?.plan !== undefined) next.plan = entry.plan;
  return next;
}

export function reduceLiveState(state: ProjectLiveState, event: LiveEvent): ProjectLiveState {
  const run = runIdOf(event);
  const payload = event.payload && typeof event.payload === 'object' ? event.payload : {};
  const createdAt = typeof event.createdAt === 'string' ? event.createdAt : '';

  switch (event.type) {
    case 'agent.started': {
      if (!run) return state;
      const role = roleOf(payload.role) ?? roleOf(event.actor?.role);
      const entry: ActivityEntry = {
        role,
        label: roleLabel(role),
        detail: nodeDetail(payload.node),
        status: 'RUNNING',
        startedAt: createdAt,
        steps: [],
        currentStep: 0,
      };
      return { ...state, activity: { ...state.activity, [run]: entry } };
    }
    case 'agent.plan':
    case 'agent.step': {
      if (!run) return state;
      const entry = state.activity[run];
      const next: ActivityEntry = {
        ...continued(entry, payload, createdAt),
        currentStep: asNumber(payload.currentStep, entry?.currentStep ?? 0),
      };
      const plan = Array.isArray(payload.steps) ? payload.steps : entry?.plan;
      if (plan !== undefined) next.plan = plan;
      return { ...state, activity: { ...state.activity, [run]: next } };
    }
    case 'agent.progress': {
      if (!run) return state;
      return { ...state, activity: { ...state.activity, [run]: withProgress(state.activity[run], payload, createdAt) } };
    }
    case 'run.queued':
    case 'run.started': {
      if (!run || Object.hasOwn(state.activity, run)) return state;
      const entry: ActivityEntry = {
        role: null,
        label: QUEUED_LABEL,
        detail: QUEUED_DETAIL,
        status: 'RUNNING',
        startedAt: createdAt,
        steps: [],
        currentStep: 0,
      };
      return { ...state, activity: { ...state.activity, [run]: entry } };
    }
    case 'message.delta': {
      if (!run) return state;
      const previous = state.streams[run]?.text ?? '';
      const entry: StreamEntry = {
        conversationId: roleOf(payload.conversationId),
        role: roleOf(payload.role),
        text: previous + (typeof payload.delta === 'string' ? payload.delta : ''),
      };
      return { ...state, streams: { ...state.streams, [run]: entry } };
    }
    case 'message.completed': {
      if (!run) return state;
      const streams = without(state.streams, run);
      return streams === state.streams ? state : { ...state, streams };
    }
    default:
      if (TERMINAL_RUN_TYPES.has(event.type) && run) {
        const activity = without(state.activity, run);
        const streams = without(state.streams, run);
        return activity === state.activity && streams === state.streams ? state : { ...state, activity, streams };
      }
      return state;
  }
}

/** The stream entry of a conversation, or the first one being written when no conversation is given. */
export function streamFor(state: ProjectLiveState, conversationId?: string | null): StreamEntry | null {
  const entries = Object.values(state.streams);
  if (conversationId === undefined || conversationId === null) return entries[0] ?? null;
  return entries.find((entry) => entry.conversationId === conversationId) ?? null;
}
