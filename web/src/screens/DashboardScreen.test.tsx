import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { emptyResponse, fakeFetch, jsonResponse, nextTurn, requestLines } from '../testing/fakeFetch';

const PROJECTS = {
  data: [
    { id: 'p1', name: 'Atlas', description: 'Billing rewrite', status: 'active' },
    { id: 'p2', name: 'Beacon' },
  ],
  meta: { total: 2, page: 1 },
};

beforeEach(() => {
  window.history.replaceState(null, '', '/dashboard');
});

afterEach(async () => {
  cleanup();
  await nextTurn();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('dashboard', () => {
  it.each([
    ['as it is', { id: 'u1', email: 'demo@orvane.dev' }],
    ['in an envelope', { data: { id: 'u1', email: 'demo@orvane.dev' }, meta: {} }],
  ])('lists the projects and shows the user sent %s', async (_name, me) => {
    fakeFetch((path) => (path === '/api/v1/auth/me' ? jsonResponse(200, me) : jsonResponse(200, PROJECTS)));
    render(<App desktopHooks={false} />);

    await waitFor(() => expect(document.getElementById('project-list')).not.toBeNull());
    const items = [...document.querySelectorAll('#project-list > li')];
    expect(items.map((item) => item.querySelector('.project-name')?.textContent)).toEqual(['Atlas', 'Beacon']);
    expect(items[0].textContent).toContain('Billing rewrite');
    await waitFor(() => expect(document.getElementById('current-user')?.textContent).toBe('demo@orvane.dev'));
  });

  it('says so when there are no projects', async () => {
    fakeFetch((path) =>
      path === '/api/v1/auth/me'
        ? jsonResponse(200, { id: 'u1', email: 'demo@orvane.dev' })
        : jsonResponse(200, { data: [], meta: { total: 0 } }),
    );
    render(<App desktopHooks={false} />);
    expect(await screen.findByText('You have no projects yet.')).toBeTruthy();
    expect(document.querySelectorAll('#project-list > li')).toHaveLength(0);
  });

  it('signs out and goes to the sign-in screen', async () => {
    const fetch = fakeFetch((path) => {
      if (path === '/api/v1/auth/logout') return emptyResponse(204);
      if (path === '/api/v1/auth/me') return jsonResponse(200, { id: 'u1', email: 'demo@orvane.dev' });
      return jsonResponse(200, PROJECTS);
    });
    render(<App desktopHooks={false} />);
    await waitFor(() => expect(document.getElementById('current-user')).not.toBeNull());

    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));

    await waitFor(() => expect(window.location.pathname).toBe('/login'));
    expect(requestLines(fetch)).toContain('POST /api/v1/auth/logout');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
  });

  it('stays, with a toast, when signing out fails', async () => {
    fakeFetch((path) => {
      if (path === '/api/v1/auth/logout') return emptyResponse(500);
      if (path === '/api/v1/auth/me') return jsonResponse(200, { id: 'u1', email: 'demo@orvane.dev' });
      return jsonResponse(200, PROJECTS);
    });
    render(<App desktopHooks={false} />);
    await waitFor(() => expect(document.getElementById('current-user')).not.toBeNull());

    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));

    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toContain(
        'We couldn’t complete that action right now. Please try again in a moment.',
      ),
    );
    expect(window.location.pathname).toBe('/dashboard');
  });

  it('sends a visitor whose session cannot be renewed to sign in, with one refresh and one toast', async () => {
    const fetch = fakeFetch(() => emptyResponse(401));
    render(<App desktopHooks={false} />);

    await waitFor(() => expect(window.location.pathname + window.location.search).toBe('/login?next=%2Fdashboard'));
    expect(requestLines(fetch).filter((line) => line === 'POST /api/v1/auth/refresh')).toHaveLength(1);
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toContain('Your session has expired. Please sign in again.'),
    );
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
  });
});
