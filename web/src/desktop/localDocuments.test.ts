import { afterEach, describe, expect, it, vi } from 'vitest';
import { emptyResponse, fakeFetch, jsonResponse, requestLines, textResponse } from '../testing/fakeFetch';
import { fetchAgentStatus, fetchUpdateStatus, postAgentAction } from './localDocuments';

afterEach(() => vi.unstubAllGlobals());

describe('local status documents', () => {
  const document = { checking: false, ui: null, app: null };

  it.each([
    ['a JSON answer', () => jsonResponse(200, document), document],
    ['a 500', () => jsonResponse(500, document), null],
    ['a page that is not JSON', () => textResponse(200, '<html></html>', 'text/html'), null],
    ['JSON that is not an object', () => jsonResponse(200, [1]), null],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch')), null],
  ])('%s reads as %j', async (_name, answer, expected) => {
    const fetch = fakeFetch(answer);
    expect(await fetchUpdateStatus()).toEqual(expected);
    expect(fetch.mock.calls[0][1].cache).toBe('no-store');
  });

  it('reads the agent status from its own path', async () => {
    const fetch = fakeFetch(() => jsonResponse(200, { available: true, step: 'idle' }));
    expect(await fetchAgentStatus()).toEqual({ available: true, step: 'idle' });
    expect(requestLines(fetch)).toEqual(['GET /__orvane/agent']);
  });
});

describe('agent actions', () => {
  it.each([
    ['connect', { agent: 'claude' }, 'POST /__orvane/agent/connect?agent=claude', undefined],
    ['code', { code: '  abc-123\n' }, 'POST /__orvane/agent/code', 'abc-123'],
    ['disconnect', {}, 'POST /__orvane/agent/disconnect', undefined],
    ['repair', {}, 'POST /__orvane/agent/repair', undefined],
  ] as const)('%s posts with the guard header', async (action, input, line, body) => {
    const fetch = fakeFetch(() => emptyResponse(action === 'connect' ? 202 : 204));
    expect(await postAgentAction(action, input)).toBe(true);
    expect(requestLines(fetch)).toEqual([line]);
    const init = fetch.mock.calls[0][1];
    expect(new Headers(init.headers).get('x-orvane-agent')).toBe('1');
    expect(init.body).toBe(body);
  });

  it('reports a refused action as failed', async () => {
    fakeFetch(() => emptyResponse(409));
    expect(await postAgentAction('repair')).toBe(false);
  });
});
