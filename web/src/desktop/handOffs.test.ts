import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeFetch, jsonResponse, requestLines } from '../testing/fakeFetch';
import { challengeFor } from './pkce';
import {
  finishOpenRouter,
  OPENROUTER_VERIFIER_KEY,
  openRouterCallbackUrl,
  startChatGptKey,
  startCheckout,
  startGitHubInstallation,
  startOpenRouter,
} from './handOffs';

const port = Number(window.location.port) || 80;
const bodyOf = (fetch: ReturnType<typeof fakeFetch>, index = 0) => JSON.parse(String(fetch.mock.calls[index][1].body));

beforeEach(() => window.sessionStorage.clear());
afterEach(() => vi.unstubAllGlobals());

describe('hand-offs to the system browser', () => {
  it.each([
    ['checkout from billing', () => startCheckout('pro', 'billing'), 'POST /api/v1/billing/checkout', { plan: 'pro', desktopPort: port, returnTo: 'billing' }],
    ['checkout from onboarding', () => startCheckout('pro', 'onboarding'), 'POST /api/v1/billing/checkout', { plan: 'pro', desktopPort: port, returnTo: 'onboarding' }],
    ['GitHub from a page', () => startGitHubInstallation('/acme/connectors'), 'POST /api/v1/integrations/github/installations', { desktopPort: port, returnTo: '/acme/connectors' }],
    ['GitHub without a page', () => startGitHubInstallation(), 'POST /api/v1/integrations/github/installations', { desktopPort: port }],
    ['a ChatGPT key', () => startChatGptKey('onboarding'), 'POST /api/v1/model-providers/chatgpt/start', { page: 'onboarding', desktop: true }],
  ])('%s tells the service where to come back to', async (_name, start, line, body) => {
    const fetch = fakeFetch(() => jsonResponse(200, { url: 'https://pay.example/session/1' }));
    expect(await start()).toBe('https://pay.example/session/1');
    expect(requestLines(fetch)).toEqual([line]);
    expect(bodyOf(fetch)).toEqual(body);
  });

  it('refuses an outside address that is not secure', async () => {
    fakeFetch(() => jsonResponse(200, { url: 'http://pay.example/session/1' }));
    await expect(startCheckout('pro', 'billing')).rejects.toThrow();
  });

  it('connects OpenRouter with PKCE through the app’s onboarding return page', async () => {
    const fetch = fakeFetch((path) =>
      path.endsWith('/start') ? jsonResponse(200, { url: 'https://openrouter.example/auth?x=1' }) : jsonResponse(200, {}),
    );
    await startOpenRouter();
    const verifier = window.sessionStorage.getItem(OPENROUTER_VERIFIER_KEY) ?? '';
    expect(bodyOf(fetch)).toEqual({
      callbackUrl: `http://127.0.0.1:${port}/return/onboarding`,
      codeChallenge: await challengeFor(verifier),
      codeChallengeMethod: 'S256',
    });
    expect(openRouterCallbackUrl()).toBe(`http://127.0.0.1:${port}/return/onboarding`);

    await finishOpenRouter('the-code');
    expect(bodyOf(fetch, 1)).toEqual({ code: 'the-code', verifier });
    expect(window.sessionStorage.getItem(OPENROUTER_VERIFIER_KEY)).toBeNull();
    await expect(finishOpenRouter('the-code')).rejects.toThrow(
      'This connection was started in another window. Please try again here.',
    );
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});
