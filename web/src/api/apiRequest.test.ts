import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  deferred,
  emptyResponse,
  fakeFetch,
  jsonResponse,
  nextTurn,
  requestLines,
  textResponse,
} from '../testing/fakeFetch';
import { ApiError } from './apiError';
import { apiRequest } from './apiRequest';

const SESSION_EXPIRED = 'Your session has expired. Please sign in again.';
const SERVER_FAILURE = 'We couldn’t complete that action right now. Please try again in a moment.';

function serviceError(code: unknown, message: unknown) {
  return { error: { code, message } };
}

function brokenBody(): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(controller) {
      controller.enqueue(new TextEncoder().encode('{"data":['));
      controller.error(new TypeError('terminated'));
    },
  });
}

async function caught(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error('expected the request to fail');
}

beforeEach(() => {
  window.history.replaceState(null, '', '/dashboard?tab=2');
});

afterEach(async () => {
  // Lets the shared refresh slot clear, so no test inherits another's refresh.
  await nextTurn();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('apiRequest sending', () => {
  it.each([
    ['api/v1/projects', '/api/v1/projects'],
    ['/api/v1/projects?page=2', '/api/v1/projects?page=2'],
    // Never another host, whatever the path looks like.
    ['//evil.example/api', '/evil.example/api'],
    ['/\\evil.example/api', '/evil.example/api'],
  ])('requests %s as %s on the page origin, with cookies and JSON accepted', async (path, sent) => {
    const fetch = fakeFetch(() => jsonResponse(200, {}));
    await apiRequest(path);
    expect(fetch).toHaveBeenCalledTimes(1);
    const [input, init] = fetch.mock.calls[0];
    expect(input).toBe(sent);
    expect(init.credentials).toBe('include');
    expect(new Headers(init.headers).get('Accept')).toBe('application/json');
  });

  it('passes the caller’s options on, lets its Accept win, and keeps its own options to itself', async () => {
    const fetch = fakeFetch(() => jsonResponse(200, {}));
    await apiRequest('/api/v1/things', {
      method: 'PATCH',
      body: '{"a":1}',
      headers: { accept: 'text/csv', 'Content-Type': 'application/json' },
      credentials: 'omit',
      parseAs: 'json',
      skipRefresh: true,
    });
    const init = fetch.mock.calls[0][1];
    const headers = new Headers(init.headers);
    expect(init.method).toBe('PATCH');
    expect(init.body).toBe('{"a":1}');
    expect(headers.get('Accept')).toBe('text/csv');
    expect(headers.get('Content-Type')).toBe('application/json');
    expect(init.credentials).toBe('include');
    expect(init).not.toHaveProperty('parseAs');
    expect(init).not.toHaveProperty('skipRefresh');
  });
});

describe('apiRequest answers', () => {
  it.each([
    ['an envelope', { data: [{ id: 1 }], meta: { total: 1 } }, [{ id: 1 }]],
    ['an envelope holding null', { data: null, meta: {} }, null],
    ['data without meta', { data: { id: 1 } }, { data: { id: 1 } }],
    ['meta without data', { meta: { total: 0 } }, { meta: { total: 0 } }],
    ['an array', [{ data: 1, meta: 2 }], [{ data: 1, meta: 2 }]],
    ['a plain object', { id: 7, email: 'a@b.c' }, { id: 7, email: 'a@b.c' }],
    ['a string', 'ok', 'ok'],
    ['null', null, null],
  ])('returns %s as the service meant it', async (_name, body, expected) => {
    fakeFetch(() => jsonResponse(200, body));
    expect(await apiRequest('/api/v1/x')).toEqual(expected);
  });

  it.each(['json', 'text', 'blob'] as const)('returns null for 204 when asked for %s', async (parseAs) => {
    fakeFetch(() => emptyResponse(204));
    expect(await apiRequest('/api/v1/x', { parseAs })).toBeNull();
  });

  it('returns text and blobs as they came, without unwrapping', async () => {
    const envelope = '{"data":1,"meta":2}';
    fakeFetch(() => textResponse(200, envelope, 'application/json'));
    expect(await apiRequest('/api/v1/x', { parseAs: 'text' })).toBe(envelope);
    const blob = await apiRequest('/api/v1/x', { parseAs: 'blob' });
    expect(await blob?.text()).toBe(envelope);
  });

  it('takes an empty 200 as success with no value', async () => {
    fakeFetch(() => textResponse(200, ''));
    expect(await apiRequest('/api/v1/auth/logout', { method: 'POST' })).toBeNull();
  });

  it('reports a 200 whose body is not JSON as a failure with a plain text', async () => {
    fakeFetch(() => textResponse(200, '<html>proxy login</html>', 'text/html'));
    const error = await caught(apiRequest('/api/v1/projects'));
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({
      status: 200,
      message: 'We couldn’t complete that action. Please try again.',
      payload: null,
    });
  });
});

describe('apiRequest errors', () => {
  it.each([
    {
      name: 'a 422 with a plain message shows that message',
      status: 422,
      body: serviceError('VALIDATION', 'Project name is already taken.'),
      message: 'Project name is already taken.',
      code: 'VALIDATION',
    },
    {
      name: 'the same body on a 500 shows the server text',
      status: 500,
      body: serviceError('VALIDATION', 'Project name is already taken.'),
      message: SERVER_FAILURE,
      code: 'VALIDATION',
    },
    {
      name: 'a framework 404 shows the 404 text',
      status: 404,
      body: serviceError('NOT_FOUND', 'Cannot GET /api/v1/nothing'),
      message: 'This isn’t available right now. Refresh the page, or try again in a moment.',
      code: 'NOT_FOUND',
    },
    {
      name: 'AGENT_OFFLINE on a 503 shows its message',
      status: 503,
      body: serviceError('AGENT_OFFLINE', 'Your agent on build-box is offline.'),
      message: 'Your agent on build-box is offline.',
      code: 'AGENT_OFFLINE',
    },
    {
      name: 'AGENT_OFFLINE with a technical message shows the server text',
      status: 503,
      body: serviceError('AGENT_OFFLINE', 'connect ECONNREFUSED 10.0.0.4:443'),
      message: SERVER_FAILURE,
      code: 'AGENT_OFFLINE',
    },
    {
      name: 'an empty message falls back to the status text',
      status: 400,
      body: serviceError('BAD', ''),
      message: 'We couldn’t complete that action. Please check your information and try again.',
      code: 'BAD',
    },
    {
      name: 'a numeric code is left out',
      status: 409,
      body: serviceError(17, 'A team with that name exists.'),
      message: 'A team with that name exists.',
      code: undefined,
    },
    {
      name: 'an error that is only a string gives the status text',
      status: 403,
      body: { error: 'forbidden' },
      message: 'You don’t have permission to do that.',
      code: undefined,
    },
    {
      name: '429 without a body',
      status: 429,
      body: undefined,
      message: 'Too many attempts. Please wait a bit and try again.',
      code: undefined,
    },
    {
      name: 'a status without a text of its own',
      status: 418,
      body: undefined,
      message: 'We couldn’t complete that action. Please try again.',
      code: undefined,
    },
  ])('$name', async ({ status, body, message, code }) => {
    fakeFetch(() => (body === undefined ? emptyResponse(status) : jsonResponse(status, body)));
    const error = (await caught(apiRequest('/api/v1/projects', { method: 'POST' }))) as ApiError;
    expect(error).toBeInstanceOf(ApiError);
    expect({ status: error.status, message: error.message, payload: error.payload }).toEqual({
      status,
      message,
      payload: body ?? null,
    });
    if (code === undefined) expect(error).not.toHaveProperty('code');
    else expect(error.code).toBe(code);
  });

  it('turns the relay’s plain-text 502 into the server text with no payload', async () => {
    fakeFetch(() => textResponse(502, 'The Orvane service is unreachable. Check your connection.'));
    const error = (await caught(apiRequest('/api/v1/projects'))) as ApiError;
    expect(error.status).toBe(502);
    expect(error.message).toBe(SERVER_FAILURE);
    expect(error.payload).toBeNull();
    expect(error).not.toHaveProperty('code');
  });

  it.each([
    ['got no answer', () => Promise.reject(new TypeError('Load failed'))],
    ['lost its answer half-way', () => new Response(brokenBody(), { status: 200 })],
  ])('reports a request that %s as the network failure record', async (_name, answer) => {
    fakeFetch(answer);
    const error = await caught(apiRequest('/api/v1/projects'));
    expect(error).toBeInstanceOf(ApiError);
    expect({ ...(error as ApiError), message: (error as ApiError).message }).toEqual({
      name: 'ApiError',
      status: 0,
      code: 'NETWORK',
      message: 'Can’t reach Orvane right now. Check your connection and try again.',
      payload: null,
    });
  });

  it('lets a cancelled request end as a cancellation, not as a network failure', async () => {
    fakeFetch((_path, init) =>
      Promise.reject(init.signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError')),
    );
    const controller = new AbortController();
    controller.abort();
    const error = await caught(apiRequest('/api/v1/projects', { signal: controller.signal }));
    expect(error).not.toBeInstanceOf(ApiError);
    expect((error as DOMException).name).toBe('AbortError');
  });
});

describe('session refresh on 401', () => {
  it('repeats three requests that met 401 together after exactly one refresh', async () => {
    const answered = new Set<string>();
    const fetch = fakeFetch((path) => {
      if (path === '/api/v1/auth/refresh') return emptyResponse(204);
      if (!answered.has(path)) {
        answered.add(path);
        return jsonResponse(401, serviceError('UNAUTHORIZED', 'Token expired'));
      }
      return jsonResponse(200, { data: path, meta: {} });
    });

    const results = await Promise.all([
      apiRequest('/api/v1/projects'),
      apiRequest('/api/v1/auth/me'),
      apiRequest('/api/v1/teams'),
    ]);

    expect(results).toEqual(['/api/v1/projects', '/api/v1/auth/me', '/api/v1/teams']);
    expect(requestLines(fetch)).toEqual([
      'GET /api/v1/projects',
      'GET /api/v1/auth/me',
      'GET /api/v1/teams',
      'POST /api/v1/auth/refresh',
      'GET /api/v1/projects',
      'GET /api/v1/auth/me',
      'GET /api/v1/teams',
    ]);
    const refreshInit = fetch.mock.calls[3][1];
    expect(refreshInit.credentials).toBe('include');
    expect(refreshInit.body).toBeUndefined();
    expect(window.location.pathname + window.location.search).toBe('/dashboard?tab=2');
  });

  it('joins a 401 that lands right after the refresh answered, and starts anew once that turn is over', async () => {
    const refreshAnswer = deferred<Response>();
    const lateAnswer = deferred<Response>();
    let refreshes = 0;
    const seen = new Set<string>();
    fakeFetch((path) => {
      if (path === '/api/v1/auth/refresh') {
        refreshes += 1;
        return refreshes === 1 ? refreshAnswer.promise : emptyResponse(200);
      }
      if (path === '/api/v1/late' && !seen.has(path)) {
        seen.add(path);
        return lateAnswer.promise;
      }
      if (!seen.has(path)) {
        seen.add(path);
        return emptyResponse(401);
      }
      return jsonResponse(200, path);
    });

    const early = apiRequest('/api/v1/early');
    const late = apiRequest('/api/v1/late');
    await vi.waitFor(() => expect(refreshes).toBe(1));
    // The late 401 arrives in the same turn as the refresh's answer.
    refreshAnswer.resolve(emptyResponse(200));
    void refreshAnswer.promise.then(() => lateAnswer.resolve(emptyResponse(401)));
    expect(await Promise.all([early, late])).toEqual(['/api/v1/early', '/api/v1/late']);
    expect(refreshes).toBe(1);

    await nextTurn();
    expect(await apiRequest('/api/v1/later')).toBe('/api/v1/later');
    expect(refreshes).toBe(2);
  });

  it('does not refresh a second time when the repeat also meets 401', async () => {
    const fetch = fakeFetch((path) => (path === '/api/v1/auth/refresh' ? emptyResponse(200) : emptyResponse(401)));
    const error = (await caught(apiRequest('/api/v1/projects'))) as ApiError;
    expect(error.status).toBe(401);
    expect(error.message).toBe(SESSION_EXPIRED);
    expect(requestLines(fetch)).toEqual(['GET /api/v1/projects', 'POST /api/v1/auth/refresh', 'GET /api/v1/projects']);
    expect(window.location.pathname).toBe('/dashboard');
  });

  it.each([
    ['answers 401', () => emptyResponse(401)],
    ['answers 500', () => jsonResponse(500, serviceError('INTERNAL', 'boom'))],
    ['gets no answer', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('sends the page to sign-in with its location when the refresh %s', async (_name, refreshAnswer) => {
    const historyLength = window.history.length;
    const fetch = fakeFetch((path) =>
      path === '/api/v1/auth/refresh' ? refreshAnswer() : jsonResponse(401, serviceError('UNAUTHORIZED', 'jwt expired')),
    );
    const error = (await caught(apiRequest('/api/v1/projects'))) as ApiError;
    expect({ status: error.status, code: error.code, message: error.message }).toEqual({
      status: 401,
      code: 'UNAUTHORIZED',
      message: SESSION_EXPIRED,
    });
    expect(requestLines(fetch)).toEqual(['GET /api/v1/projects', 'POST /api/v1/auth/refresh']);
    expect(window.location.pathname + window.location.search).toBe('/login?next=%2Fdashboard%3Ftab%3D2');
    // Replaced, not pushed: Back must not return to the page that bounced here.
    expect(window.history.length).toBe(historyLength);
  });

  it('does not navigate again when the page is already on the sign-in screen', async () => {
    window.history.replaceState(null, '', '/login?next=%2Fdashboard');
    const replace = vi.spyOn(window.history, 'replaceState');
    const push = vi.spyOn(window.history, 'pushState');
    fakeFetch(() => emptyResponse(401));
    await caught(apiRequest('/api/v1/auth/me'));
    expect(replace).not.toHaveBeenCalled();
    expect(push).not.toHaveBeenCalled();
    expect(window.location.pathname + window.location.search).toBe('/login?next=%2Fdashboard');
  });

  it.each([
    ['/api/v1/auth/login', {}, 'Invalid email or password.'],
    ['/api/v1/auth/register', {}, SESSION_EXPIRED],
    ['/api/v1/auth/refresh', { method: 'POST' }, SESSION_EXPIRED],
    ['/api/v1/auth/verify-email?token=abc', {}, SESSION_EXPIRED],
    ['/api/v1/auth/oauth/desktop/exchange', { method: 'POST' }, SESSION_EXPIRED],
    ['/api/v1/projects', { skipRefresh: true }, SESSION_EXPIRED],
  ])('gives %s (%o) its 401 without a refresh or a redirect', async (path, options, message) => {
    const fetch = fakeFetch(() => jsonResponse(401, serviceError('INVALID_CREDENTIALS', 'Wrong password for user')));
    const error = (await caught(apiRequest(path, options))) as ApiError;
    expect(error.message).toBe(message);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(window.location.pathname).toBe('/dashboard');
  });
});
