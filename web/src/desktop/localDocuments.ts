// The desktop application's local control endpoints, as the web client uses
// them: two status documents to poll and two kinds of actions to post. The
// documents are read without any cache, and anything but a 2xx JSON answer
// counts as no document at all.

export const UPDATE_STATUS_PATH = '/__orvane/updates';
export const UPDATE_APPLY_PATH = '/__orvane/updates/apply';
export const AGENT_STATUS_PATH = '/__orvane/agent';
export const UPDATE_GUARD_HEADER = 'x-orvane-update';
export const AGENT_GUARD_HEADER = 'x-orvane-agent';

export interface UpdateStatus {
  checking: boolean;
  ui: number | null;
  app: string | null;
}

export type AgentStep =
  | 'idle'
  | 'preparing'
  | 'installing'
  | 'signing_in'
  | 'pairing'
  | 'connecting'
  | 'running'
  | 'failed';

export type AgentId = 'codex' | 'claude' | 'gemini';

export interface AgentStatus {
  available: boolean;
  agents?: string[];
  step: AgentStep;
  agent: string | null;
  code: string | null;
  login_url: string | null;
  accepts_code: boolean;
  detail: string | null;
  error: string | null;
  device_id: string | null;
}

export type UpdateKind = 'app' | 'ui';
export type AgentAction = 'connect' | 'disconnect' | 'code' | 'repair';

async function readDocument<T>(path: string): Promise<T | null> {
  try {
    const response = await fetch(path, { cache: 'no-store' });
    if (!response.ok) return null;
    if (!(response.headers.get('content-type') ?? '').includes('application/json')) return null;
    const body: unknown = await response.json();
    return typeof body === 'object' && body !== null && !Array.isArray(body) ? (body as T) : null;
  } catch {
    return null;
  }
}

export function fetchUpdateStatus(): Promise<UpdateStatus | null> {
  return readDocument<UpdateStatus>(UPDATE_STATUS_PATH);
}

export function fetchAgentStatus(): Promise<AgentStatus | null> {
  return readDocument<AgentStatus>(AGENT_STATUS_PATH);
}

async function post(url: string, init: RequestInit): Promise<boolean> {
  try {
    const response = await fetch(url, { method: 'POST', ...init });
    return response.ok;
  } catch {
    return false;
  }
}

/**
 * Asks the application to apply a waiting update. True for a 2xx answer; a
 * user-interface build then needs the page reloaded, which the caller does.
 */
export function postUpdateApply(kind: UpdateKind): Promise<boolean> {
  return post(`${UPDATE_APPLY_PATH}?kind=${kind}`, { headers: { [UPDATE_GUARD_HEADER]: '1' } });
}

export interface AgentActionInput {
  /** The agent to connect (action "connect"). */
  agent?: string;
  /** The sign-in code to hand over (action "code"); sent trimmed. */
  code?: string;
}

/** Posts one agent action; true for a 2xx answer. */
export function postAgentAction(action: AgentAction, input: AgentActionInput = {}): Promise<boolean> {
  const query = action === 'connect' && input.agent !== undefined ? `?agent=${encodeURIComponent(input.agent)}` : '';
  const init: RequestInit = { headers: { [AGENT_GUARD_HEADER]: '1' } };
  if (action === 'code') init.body = (input.code ?? '').trim();
  return post(`${AGENT_STATUS_PATH}/${action}${query}`, init);
}
