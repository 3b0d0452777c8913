// What the web client relies on from the Orvane service: the endpoints it
// calls and the shape of the answers. Everything else in the client names a
// service path or answer convention through this module, so a change on the
// service side has one place to land here.
//
// Paths are on the page's own origin. In the desktop app that is the loopback
// server, which relays everything under /api to the service unchanged (query
// included) and renames the session cookies for the plain-http origin; in
// development Vite's server does the same.

export const API_BASE = '/api/v1';

const segment = (value: string | number) => encodeURIComponent(String(value));

export const ServicePath = {
  // Sessions. A sign-in sets the access and refresh cookies; an expired
  // access session answers 401 until `refresh` renews it.
  login: `${API_BASE}/auth/login`,
  logout: `${API_BASE}/auth/logout`,
  me: `${API_BASE}/auth/me`,
  refresh: `${API_BASE}/auth/refresh`,
  register: `${API_BASE}/auth/register`,
  verifyEmail: `${API_BASE}/auth/verify-email`,

  // Sign-in with an outside provider. The desktop flow starts with a PKCE
  // challenge and the loopback port; the provider sends the system browser
  // back to the app's /oauth/desktop page, and the window then trades the
  // one-time code and the verifier for a session with `desktopExchange`.
  oauthProviders: `${API_BASE}/auth/oauth/providers`,
  desktopStart: `${API_BASE}/auth/oauth/desktop/start`,
  desktopExchange: `${API_BASE}/auth/oauth/desktop/exchange`,

  // The agent bridge as the signed-in user sees it: paired devices, pairing
  // codes to approve, and permission requests to answer.
  agentDevices: `${API_BASE}/agent-bridge/devices`,
  agentDevice: (deviceId: string) => `${API_BASE}/agent-bridge/devices/${segment(deviceId)}`,
  agentPairing: (userCode: string) => `${API_BASE}/agent-bridge/pairings/${segment(userCode)}`,
  agentPairingApproval: (userCode: string) => `${API_BASE}/agent-bridge/pairings/${segment(userCode)}/approve`,
  agentPermissions: `${API_BASE}/agent-bridge/permissions`,
  agentPermission: (requestId: string) => `${API_BASE}/agent-bridge/permissions/${segment(requestId)}`,

  // Projects of the user's organisation, and each project's live events as
  // Server-Sent Events (`after` or Last-Event-ID resumes after a sequence).
  projects: `${API_BASE}/projects`,
  project: (projectId: string | number) => `${API_BASE}/projects/${segment(projectId)}`,
  projectEvents: (projectId: string | number) => `${API_BASE}/projects/${segment(projectId)}/events/stream`,
  projectAgentRuns: (projectId: string | number) => `${API_BASE}/projects/${segment(projectId)}/agent-runs`,
  projectConversations: (projectId: string | number) => `${API_BASE}/projects/${segment(projectId)}/conversations`,
  conversationMessages: (projectId: string | number, conversationId: string) =>
    `${API_BASE}/projects/${segment(projectId)}/conversations/${segment(conversationId)}/messages`,

  // Flows that finish in the system browser. Each is told the loopback port (or builds a return address on
  // it) so that the browser comes back to the app's /return/{target} page: checkout, the GitHub app
  // installation, and the model providers.
  billingCheckout: `${API_BASE}/billing/checkout`,
  githubInstallation: `${API_BASE}/integrations/github/installations`,
  chatgptKeyStart: `${API_BASE}/model-providers/chatgpt/start`,
  openRouterStart: `${API_BASE}/model-providers/openrouter/start`,
  openRouterExchange: `${API_BASE}/model-providers/openrouter/exchange`,
} as const;

/**
 * Error codes the client reacts to beyond showing the message.
 * - AGENT_OFFLINE (503): the user's agent is not connected; its message says
 *   what to do and is shown although the status is a server error.
 * - PRO_REQUIRED (402): the feature needs the Pro plan; the client offers the
 *   way to upgrade.
 */
export const ServiceErrorCode = {
  agentOffline: 'AGENT_OFFLINE',
  proRequired: 'PRO_REQUIRED',
} as const;

/** A failed answer's body: `{"error": {"code": "...", "message": "..."}}`. */
export interface ServiceErrorBody {
  error: { code?: string; message?: string };
}

/**
 * The code and message of a failed answer's body, each only when it is a
 * string; anything else about the body is ignored.
 */
export function serviceErrorFields(body: unknown): { code?: string; message?: string } {
  if (typeof body !== 'object' || body === null || !('error' in body)) return {};
  const { error } = body as { error: unknown };
  if (typeof error !== 'object' || error === null) return {};
  const { code, message } = error as Record<string, unknown>;
  return {
    code: typeof code === 'string' ? code : undefined,
    message: typeof message === 'string' ? message : undefined,
  };
}

/**
 * A successful answer may come wrapped as `{"data": ..., "meta": {...}}`, the
 * data being what was asked for (a list's `meta` says total, page, ...).
 * Only an object with both members counts; an answer that merely has a
 * `data` field is the data itself.
 */
export interface Envelope<T> {
  data: T;
  meta: Record<string, unknown>;
}

export function isEnvelope(value: unknown): value is Envelope<unknown> {
  return (
    typeof value === 'object' &&
    value !== null &&
    !Array.isArray(value) &&
    Object.hasOwn(value, 'data') &&
    Object.hasOwn(value, 'meta')
  );
}

/** The signed-in user as `me`, `login`, `refresh` and `desktopExchange` describe it. */
export interface ServiceUser {
  id: string | number;
  email: string;
  name?: string;
  organization?: { id?: string; name?: string; slug?: string; plan?: string };
}

/** What `desktopExchange` answers besides the session cookies. */
export interface DesktopExchangeResult {
  /** Where to land, a path of this origin chosen when the flow started. */
  next?: string;
  user?: ServiceUser;
}
