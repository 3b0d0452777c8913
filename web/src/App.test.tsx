import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { navigate, resolveRoute } from './router';
import { fakeFetch } from './testing/fakeFetch';

function renderAt(path: string) {
  window.history.replaceState(null, '', path);
  return render(<App desktopHooks={false} />);
}

let fetch: ReturnType<typeof fakeFetch>;

beforeEach(() => {
  // Screens that load data wait for answers that never come.
  fetch = fakeFetch(() => new Promise<Response>(() => {}));
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('routing', () => {
  it.each([
    ['/', 'start'],
    ['/login', 'login'],
    ['/login/', 'login'],
    ['/dashboard', 'dashboard'],
    ['/dashboard//', 'dashboard'],
    ['/billing', 'billing'],
    ['/onboarding/', 'onboarding'],
    ['/Login', 'notFound'],
    ['/login/extra', 'notFound'],
    ['/index.html', 'notFound'],
    ['/nowhere', 'notFound'],
  ] as const)('resolves %s to %s', (path, route) => {
    expect(resolveRoute(path)).toBe(route);
  });

  it.each([
    ['/', 'Orvane', /starting up/i],
    ['/login', 'Sign in', /with your email and password/i],
    ['/dashboard', 'Dashboard', /loading your projects/i],
    ['/billing', 'Billing', /loading your plan/i],
    ['/onboarding', 'Get started', /loading your workspace/i],
    ['/no/such/page', 'Page not found', /\/no\/such\/page/],
  ])('renders the screen for %s', (path, heading, line) => {
    renderAt(path);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(heading);
    expect(screen.getByRole('main').textContent).toMatch(line);
  });

  it('offers a way home from the not-found screen', () => {
    renderAt('/missing');
    fireEvent.click(screen.getByRole('link', { name: /start screen/i }));
    expect(window.location.pathname).toBe('/');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Orvane');
  });
});

describe('navigation', () => {
  it('moves between screens with pushState and no page load, and follows back/forward', async () => {
    renderAt('/');
    const push = vi.spyOn(window.history, 'pushState');
    const startLength = window.history.length;

    // dispatchEvent's result is false when the default action (a page load) was cancelled.
    const notCancelled = fireEvent.click(screen.getByRole('link', { name: 'Sign in' }));
    expect(notCancelled).toBe(false);
    expect(push).toHaveBeenCalledTimes(1);
    expect(push.mock.calls[0][2]).toBe('/login');
    expect(window.history.length).toBe(startLength + 1);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');

    fireEvent.click(screen.getByRole('link', { name: /start screen/i }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Orvane');

    window.history.back();
    await waitFor(() => expect(window.location.pathname).toBe('/login'));
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in'));

    window.history.forward();
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Orvane'));
  });

  it('does not stack duplicate entries when navigating to where we already are', () => {
    renderAt('/');
    const push = vi.spyOn(window.history, 'pushState');
    act(() => navigate('/'));
    act(() => navigate('/login'));
    act(() => navigate('/login'));
    act(() => navigate('/login?next=%2Fdashboard'));
    expect(push.mock.calls.map((c) => c[2])).toEqual(['/login', '/login?next=%2Fdashboard']);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
  });

  it.each([
    ['ctrl', { ctrlKey: true }],
    ['shift', { shiftKey: true }],
    ['meta', { metaKey: true }],
    ['middle button', { button: 1 }],
  ])('leaves a %s click to the browser', (_name, init) => {
    renderAt('/');
    const push = vi.spyOn(window.history, 'pushState');
    let prevented: boolean | undefined;
    const spy = (e: Event) => {
      prevented = e.defaultPrevented;
      e.preventDefault(); // jsdom cannot open new windows
    };
    window.addEventListener('click', spy);
    try {
      fireEvent.click(screen.getByRole('link', { name: 'Sign in' }), init);
    } finally {
      window.removeEventListener('click', spy);
    }
    expect(prevented).toBe(false);
    expect(push).not.toHaveBeenCalled();
    expect(window.location.pathname).toBe('/');
  });
});

describe('start screen test hooks', () => {
  it('exposes the external link and the download link as plain anchors', () => {
    renderAt('/');
    const external = document.getElementById('external-link') as HTMLAnchorElement;
    const download = document.getElementById('download-link') as HTMLAnchorElement;
    expect(external.getAttribute('href')).toBe('https://example.com/orvane-external-test');
    expect(external.textContent).toBe('Orvane on the web');
    expect(external.hasAttribute('target')).toBe(false);
    expect(download.getAttribute('href')).toBe('/sample-report.txt');
    expect(download.getAttribute('download')).toBe('report.txt');
    expect(download.textContent).toBe('Download a sample report');

    // They are the first two items under the first heading below the title,
    // which is what the positions documented in StartScreen.tsx assume.
    const items = document.querySelectorAll('.link-list > li > a');
    expect([...items].slice(0, 2)).toEqual([external, download]);

    // An ordinary click on them is not swallowed by the in-app router.
    const push = vi.spyOn(window.history, 'pushState');
    for (const link of [external, download]) {
      let prevented: boolean | undefined;
      const spy = (e: Event) => {
        prevented = e.defaultPrevented;
        e.preventDefault();
      };
      window.addEventListener('click', spy);
      fireEvent.click(link);
      window.removeEventListener('click', spy);
      expect(prevented).toBe(false);
    }
    expect(push).not.toHaveBeenCalled();
    // Nothing on it talks to the service, so nothing (a toast, say) can move or
    // cover what the window test looks at.
    expect(fetch).not.toHaveBeenCalled();
  });
});
