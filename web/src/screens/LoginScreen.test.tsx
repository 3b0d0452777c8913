import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { fakeFetch, jsonResponse, nextTurn, requestLines } from '../testing/fakeFetch';
import { destinationAfterLogin, DESKTOP_VERIFIER_STORAGE_KEY } from './LoginScreen';

function signIn(email: string, password: string) {
  fireEvent.change(document.getElementById('login-email')!, { target: { value: email } });
  fireEvent.change(document.getElementById('login-password')!, { target: { value: password } });
  return fireEvent.click(document.getElementById('login-submit')!);
}

afterEach(async () => {
  cleanup();
  await nextTurn();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('destinationAfterLogin', () => {
  it.each([
    ['', '/dashboard'],
    ['?next=%2Fprojects%2F7%3Ftab%3Dtickets', '/projects/7?tab=tickets'],
    ['?next=%2F', '/'],
    ['?next=', '/dashboard'],
    ['?next=projects', '/dashboard'],
    ['?next=%2F%2Fevil.example%2Fphish', '/dashboard'],
    ['?next=%2F%5Cevil.example', '/dashboard'],
    ['?next=%2F%09%2Fevil.example', '/dashboard'],
    ['?next=%2F%2F%5B', '/dashboard'],
    ['?next=%2Fbilling%23plans', '/billing#plans'],
    ['?next=https%3A%2F%2Fevil.example', '/dashboard'],
    ['?next=javascript%3Aalert(1)', '/dashboard'],
  ])('after %j goes to %s', (search, destination) => {
    expect(destinationAfterLogin(search)).toBe(destination);
  });
});

describe('sign-in screen', () => {
  it('posts the credentials as JSON and goes where the address says', async () => {
    window.history.replaceState(null, '', '/login?next=%2Fnowhere%3Fa%3D1');
    const fetch = fakeFetch(() => jsonResponse(200, { id: 'u1', email: 'demo@orvane.dev' }));
    render(<App desktopHooks={false} />);

    const notCancelled = signIn(' demo@orvane.dev ', 'demo-password');

    await waitFor(() => expect(window.location.pathname + window.location.search).toBe('/nowhere?a=1'));
    expect(notCancelled).toBe(true);
    expect(requestLines(fetch)).toEqual(['POST /api/v1/auth/login']);
    const init = fetch.mock.calls[0][1];
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json');
    expect(JSON.parse(String(init.body))).toEqual({ email: 'demo@orvane.dev', password: 'demo-password' });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Page not found');
  });

  it.each([
    ['wrong credentials', () => jsonResponse(401, { error: { code: 'INVALID_CREDENTIALS', message: 'bad password' } }), 'Invalid email or password.'],
    ['a locked account', () => jsonResponse(403, { error: { code: 'LOCKED', message: 'This account is locked.' } }), 'This account is locked.'],
    ['no connection', () => Promise.reject(new TypeError('Failed to fetch')), 'Can’t reach Orvane right now. Check your connection and try again.'],
  ])('shows %s on the form, once, and stays', async (_name, answer, text) => {
    window.history.replaceState(null, '', '/login');
    const fetch = fakeFetch(answer);
    render(<App desktopHooks={false} />);

    signIn('demo@orvane.dev', 'not-it');

    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(text));
    // The form says it; no toast repeats it.
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(requestLines(fetch)).toEqual(['POST /api/v1/auth/login']);
    expect(window.location.pathname).toBe('/login');
    expect((document.getElementById('login-submit') as HTMLButtonElement).disabled).toBe(false);
  });

  it('keeps the page when the form is submitted', () => {
    window.history.replaceState(null, '', '/login');
    fakeFetch(() => new Promise<Response>(() => {}));
    render(<App desktopHooks={false} />);
    const notCancelled = fireEvent.submit(screen.getByRole('form', { name: 'Sign in' }));
    expect(notCancelled).toBe(false);
    expect(window.location.pathname).toBe('/login');
  });
});

describe('desktop sign-in hand-off', () => {
  const EXCHANGE = 'POST /api/v1/auth/oauth/desktop/exchange';

  afterEach(() => window.sessionStorage.clear());

  it('trades the code and the kept verifier for a session and lands where the service says', async () => {
    window.sessionStorage.setItem(DESKTOP_VERIFIER_STORAGE_KEY, 'v'.repeat(43));
    window.history.replaceState(null, '', '/login?desktopCode=abc_DEF-123');
    const fetch = fakeFetch(() =>
      jsonResponse(200, { data: { next: '/projects/7', user: { id: 'usr_demo', email: 'demo@orvane.dev' } }, meta: {} }),
    );
    render(<App desktopHooks={false} />);

    await waitFor(() => expect(window.location.pathname).toBe('/projects/7'));
    // The project screen then loads what it shows; the exchange happened once, first.
    expect(requestLines(fetch).filter((line) => line === EXCHANGE)).toHaveLength(1);
    expect(requestLines(fetch)[0]).toBe(EXCHANGE);
    const init = fetch.mock.calls[0][1];
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json');
    expect(JSON.parse(String(init.body))).toEqual({ code: 'abc_DEF-123', verifier: 'v'.repeat(43) });
    // A verifier serves one sign-in only.
    expect(window.sessionStorage.getItem(DESKTOP_VERIFIER_STORAGE_KEY)).toBeNull();
  });

  it('does not post a code it holds no verifier for, says so and drops the code', async () => {
    window.history.replaceState(null, '', '/login?desktopCode=abc&next=%2Fbilling');
    const fetch = fakeFetch(() => jsonResponse(500, {}));
    render(<App desktopHooks={false} />);

    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe(
        'This login was started elsewhere. Please try again from this window.',
      ),
    );
    expect(window.location.pathname + window.location.search).toBe('/login?next=%2Fbilling');
    expect(fetch).not.toHaveBeenCalled();

    // Signing in with the form replaces the notice with the form's own outcome.
    fetch.mockImplementation(async () =>
      jsonResponse(401, { error: { code: 'INVALID_CREDENTIALS', message: 'bad password' } }),
    );
    signIn('demo@orvane.dev', 'not-it');
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Invalid email or password.'));
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });

  it('reports a refused exchange as an expired login, without a toast', async () => {
    window.sessionStorage.setItem(DESKTOP_VERIFIER_STORAGE_KEY, 'v'.repeat(43));
    window.history.replaceState(null, '', '/login?desktopCode=spent');
    const fetch = fakeFetch(() => jsonResponse(400, { error: { code: 'INVALID_CODE', message: 'That code was used.' } }));
    render(<App desktopHooks={false} />);

    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Login expired. Please try again.'));
    expect(requestLines(fetch)).toEqual([EXCHANGE]);
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(window.location.search).toBe('');
  });

  it.each([
    ['oauthError=access_denied', 'Sign-in was cancelled, so you are not signed in. You can try again.'],
    ['oauthError=%3Cb%3Eserver_error%3C%2Fb%3E', 'Sign-in didn’t finish (<b>server_error</b>). Please try again.'],
    ['oauthError=', 'Sign-in didn’t finish. Please try again.'],
    ['desktopCode=', 'Sign-in didn’t finish. Please try again.'],
  ])('after ?%s says so in plain text and calls nothing', async (query, text) => {
    window.history.replaceState(null, '', `/login?${query}`);
    const fetch = fakeFetch(() => jsonResponse(500, {}));
    render(<App desktopHooks={false} />);

    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(document.querySelector('#login-hand-off-error b')).toBeNull();
    await nextTurn();
    expect(fetch).not.toHaveBeenCalled();
  });
});
