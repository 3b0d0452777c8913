import { ApiError, networkError } from './apiError';
import { isEnvelope, ServiceErrorCode, serviceErrorFields, ServicePath } from './serviceContract';
import { refreshSession, redirectToLogin } from './session';
import { isTechnicalMessage } from './technicalMessage';
import { GENERIC_FAILURE_TEXT, statusText } from './texts';

export type ParseAs = 'json' | 'text' | 'blob';

export interface ApiRequestOptions extends RequestInit {
  /** How a successful body is returned; "json" unless said otherwise. */
  parseAs?: ParseAs;
  /** Return a 401 as an error at once, without trying to renew the session. */
  skipRefresh?: boolean;
}

// These answer 401 for reasons a renewed session cannot fix (wrong credentials,
// a dead refresh token, a stale link or sign-in code), and a refresh must
// never refresh itself.
const REFRESH_EXEMPT_PATHS = [
  ServicePath.login,
  ServicePath.register,
  ServicePath.refresh,
  ServicePath.verifyEmail,
  ServicePath.desktopExchange,
];

// Service error codes whose message is worth showing even on a 5xx answer.
const ALWAYS_SHOWN_CODES = new Set<string>([ServiceErrorCode.agentOffline]);

/**
 * Makes a path relative to the page's own origin, the loopback server. Extra
 * leading slashes or backslashes are folded into one: "//host/x" and "/\host/x"
 * would otherwise be read as another host, and the request would carry the
 * user's cookies there.
 */
function toLocalPath(path: string): string {
  return '/' + path.replace(/^[/\\]+/, '');
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

// Runs one step of talking to the service (sending, or reading an answer's
// body) and reports a broken connection as the network failure record.
async function overNetwork<T>(step: () => Promise<T>, signal: AbortSignal | null | undefined): Promise<T> {
  try {
    return await step();
  } catch (error) {
    // A request the caller cancelled did not fail; let the cancellation through
    // as it is instead of reporting the connection as down.
    if (isAbort(error) || signal?.aborted) throw error;
    throw networkError();
  }
}

function send(path: string, init: RequestInit): Promise<Response> {
  return overNetwork(() => fetch(path, init), init.signal);
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return null;
  }
}

async function failure(response: Response, path: string): Promise<ApiError> {
  const payload = await readJson(response);
  const { code, message: serviceMessage } = serviceErrorFields(payload);
  const { status } = response;
  const shown =
    serviceMessage !== undefined &&
    serviceMessage !== '' &&
    !isTechnicalMessage(serviceMessage) &&
    ((status >= 400 && status <= 499 && status !== 401) || (code !== undefined && ALWAYS_SHOWN_CODES.has(code)));
  return new ApiError({
    status,
    code,
    message: shown ? serviceMessage : statusText(status, path),
    payload,
  });
}

/** A JSON answer of the form {data, meta} stands for its `data`. */
export function unwrapEnvelope(value: unknown): unknown {
  return isEnvelope(value) ? value.data : value;
}

async function successBody(
  response: Response,
  parseAs: ParseAs,
  signal: AbortSignal | null | undefined,
): Promise<unknown> {
  if (parseAs === 'text') return overNetwork(() => response.text(), signal);
  if (parseAs === 'blob') return overNetwork(() => response.blob(), signal);
  const text = await overNetwork(() => response.text(), signal);
  // Some actions answer 200 with nothing to say; that is a success with no value.
  if (text.trim() === '') return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    // The action may well have happened, but the answer cannot be used; say so
    // rather than hand the caller a parser's complaint.
    throw new ApiError({ status: response.status, message: GENERIC_FAILURE_TEXT, payload: null });
  }
  return unwrapEnvelope(value);
}

/**
 * The one way the web client calls the service. Answers with the decoded body
 * (null for 204) or throws an `ApiError` whose message can be shown as it is.
 * A 401 renews the session once, shared with every other request that meets a
 * 401 at the same time, and repeats the request; when renewal fails the page
 * moves to the sign-in screen and the 401 is thrown.
 */
export function apiRequest(path: string, options: ApiRequestOptions & { parseAs: 'text' }): Promise<string | null>;
export function apiRequest(path: string, options: ApiRequestOptions & { parseAs: 'blob' }): Promise<Blob | null>;
export function apiRequest<T = unknown>(path: string, options?: ApiRequestOptions): Promise<T>;
export async function apiRequest(path: string, options: ApiRequestOptions = {}): Promise<unknown> {
  const { parseAs = 'json', skipRefresh = false, ...fetchOptions } = options;
  const localPath = toLocalPath(path);
  const headers = new Headers(fetchOptions.headers);
  if (!headers.has('Accept')) headers.set('Accept', 'application/json');
  const init: RequestInit = { ...fetchOptions, headers, credentials: 'include' };

  let response = await send(localPath, init);

  if (
    response.status === 401 &&
    !skipRefresh &&
    !REFRESH_EXEMPT_PATHS.some((exempt) => localPath.startsWith(exempt))
  ) {
    if (await refreshSession()) {
      response = await send(localPath, init);
    } else {
      redirectToLogin();
    }
  }

  if (!response.ok) throw await failure(response, localPath);
  if (response.status === 204) return null;
  return successBody(response, parseAs, init.signal);
}
