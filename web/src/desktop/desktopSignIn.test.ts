import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyResponse, fakeFetch, jsonResponse, requestLines } from '../testing/fakeFetch';
import {
  DESKTOP_VERIFIER_KEY,
  destinationAfterExchange,
  finishDesktopSignIn,
  isAcceptableSignInUrl,
  startDesktopSignIn,
} from './desktopSignIn';
import { challengeFor } from './pkce';

beforeEach(() => window.sessionStorage.clear());
afterEach(() => vi.unstubAllGlobals());

async function failure(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error('expected a failure');
}

describe('desktop sign-in addresses', () => {
  it.each([
    ['https://accounts.example/authorize?x=1', true],
    ['http://127.0.0.1:8787/dev/oauth/authorize', true],
    ['http://localhost/authorize', true],
    ['http://localhost:3000/authorize', true],
    ['http://localhost.evil.example/authorize', false],
    ['http://127.0.0.1.evil.example/', false],
    ['http://accounts.example/authorize', false],
    ['javascript:alert(1)', false],
    ['HTTPS://accounts.example/', false],
  ])('%s acceptable: %s', (url, acceptable) => {
    expect(isAcceptableSignInUrl(url)).toBe(acceptable);
  });

  it.each([
    ['/projects/prj_1', '/projects/prj_1'],
    ['//evil.example/x', '/dashboard'],
    ['https://evil.example/', '/dashboard'],
    ['dashboard', '/dashboard'],
    [undefined, '/dashboard'],
  ])('goes to %j after the exchange as %s', (next, destination) => {
    expect(destinationAfterExchange(next)).toBe(destination);
  });
});

describe('starting a desktop sign-in', () => {
  it('keeps the verifier in this window and sends its challenge with the page port', async () => {
    const fetch = fakeFetch(() => jsonResponse(200, { url: 'https://accounts.example/authorize?state=1' }));
    expect(await startDesktopSignIn('github', '/agents')).toBe('https://accounts.example/authorize?state=1');
    const body = JSON.parse(fetch.mock.calls[0][1].body as string);
    const verifier = window.sessionStorage.getItem(DESKTOP_VERIFIER_KEY) ?? '';
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(body).toEqual({
      provider: 'github',
      next: '/agents',
      challenge: await challengeFor(verifier),
      port: Number(window.location.port) || 80,
    });
  });

  it('refuses a plain-http sign-in page on another host', async () => {
    fakeFetch(() => jsonResponse(200, { url: 'http://accounts.example/authorize' }));
    expect(await failure(startDesktopSignIn('google'))).toBe('Unexpected sign-in URL');
  });
});

describe('finishing a desktop sign-in', () => {
  it('exchanges the code with the stored verifier once and lands on a same-origin next', async () => {
    window.sessionStorage.setItem(DESKTOP_VERIFIER_KEY, 'the-verifier');
    const fetch = fakeFetch(() => jsonResponse(200, { next: '//evil.example' }));
    expect(await finishDesktopSignIn('c0de')).toBe('/dashboard');
    expect(requestLines(fetch)).toEqual(['POST /api/v1/auth/oauth/desktop/exchange']);
    expect(JSON.parse(fetch.mock.calls[0][1].body as string)).toEqual({ code: 'c0de', verifier: 'the-verifier' });
    expect(window.sessionStorage.getItem(DESKTOP_VERIFIER_KEY)).toBeNull();
  });

  it('does not call the service without a verifier', async () => {
    const fetch = fakeFetch(() => emptyResponse(200));
    expect(await failure(finishDesktopSignIn('c0de'))).toBe(
      'This login was started elsewhere. Please try again from this window.',
    );
    expect(fetch).not.toHaveBeenCalled();
  });

  it('reports a refused exchange as an expired login', async () => {
    window.sessionStorage.setItem(DESKTOP_VERIFIER_KEY, 'v');
    fakeFetch(() => jsonResponse(400, { error: { code: 'INVALID_CODE', message: 'That sign-in code is not valid.' } }));
    expect(await failure(finishDesktopSignIn('c0de'))).toBe('Login expired. Please try again.');
  });
});
