import { CancelledError, MutationObserver, type QueryClient } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyResponse, fakeFetch, jsonResponse, nextTurn } from '../testing/fakeFetch';
import { Toaster } from '../toast/Toaster';
import { ToastStore } from '../toast/toastStore';
import { ApiError } from './apiError';
import { apiRequest } from './apiRequest';
import { createQueryClient, errorToast, FRESH_FOR_MS } from './queryClient';

const GENERIC = 'We couldn’t complete that action. Please try again.';

describe('errorToast', () => {
  it.each([
    ['an error record', new ApiError({ status: 422, message: 'Name is too long.', payload: null }), 'Name is too long.'],
    ['a plain record', { status: 409, message: 'Already invited.' }, 'Already invited.'],
    ['a record with an empty message', new ApiError({ status: 404, message: '', payload: null }), 'We couldn’t find what you’re looking for.'],
    ['a bare 401', { status: 401 }, 'You’re not signed in. Please sign in and try again.'],
    ['a bare 404', { status: 404 }, 'We couldn’t find what you’re looking for.'],
    ['a bare 403', { status: 403 }, 'You don’t have permission to do that.'],
    ['a bare 503', { status: 503 }, 'We couldn’t complete that action right now. Please try again in a moment.'],
    ['a bare 418', { status: 418 }, GENERIC],
    ['a status that is not a number', { status: '500' }, GENERIC],
    ['a thrown Error', new TypeError("Cannot read properties of undefined (reading 'map')"), GENERIC],
    ['a thrown string', 'boom', GENERIC],
  ])('shows %s as its text', (_name, error, text) => {
    expect(errorToast(error)).toEqual({ text });
  });

  it('offers Upgrade for PRO_REQUIRED, leading to the plans', () => {
    window.history.replaceState(null, '', '/projects/7');
    const toast = errorToast(
      new ApiError({ status: 403, code: 'PRO_REQUIRED', message: 'Agent teams need the Pro plan.', payload: null }),
    );
    expect(toast?.text).toBe('Agent teams need the Pro plan.');
    expect(toast?.action?.label).toBe('Upgrade');
    toast?.action?.onSelect();
    expect(window.location.pathname + window.location.hash).toBe('/billing#plans');
  });

  it.each([
    ['a cancelled query', new CancelledError()],
    ['an aborted request', new DOMException('The operation was aborted.', 'AbortError')],
  ])('says nothing about %s', (_name, error) => {
    expect(errorToast(error)).toBeNull();
  });
});

describe('query cache', () => {
  let store: ToastStore;
  let client: QueryClient;

  beforeEach(() => {
    window.history.replaceState(null, '', '/projects/7');
    store = new ToastStore();
    client = createQueryClient(store.show);
    render(<Toaster store={store} />);
  });

  afterEach(async () => {
    cleanup();
    client.clear();
    await nextTurn();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('keeps a result fresh for a minute', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const fetch = fakeFetch(() => jsonResponse(200, { data: [], meta: {} }));
      const query = { queryKey: ['projects'], queryFn: () => apiRequest('/api/v1/projects') };
      await client.fetchQuery(query);
      vi.setSystemTime(Date.now() + FRESH_FOR_MS - 1);
      await client.fetchQuery(query);
      expect(fetch).toHaveBeenCalledTimes(1);
      vi.setSystemTime(Date.now() + 2);
      await client.fetchQuery(query);
      expect(fetch).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows a failed query as a toast whose Upgrade action opens the plans', async () => {
    fakeFetch(() =>
      jsonResponse(403, { error: { code: 'PRO_REQUIRED', message: 'Agent teams need the Pro plan.' } }),
    );
    await act(() =>
      client
        .fetchQuery({ queryKey: ['team'], queryFn: () => apiRequest('/api/v1/projects/7/team') })
        .catch(() => undefined),
    );

    const toast = screen.getByRole('alert');
    expect(toast.textContent).toContain('Agent teams need the Pro plan.');
    fireEvent.click(screen.getByRole('button', { name: 'Upgrade' }));
    expect(window.location.pathname + window.location.hash).toBe('/billing#plans');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a failed mutation as a toast without an action', async () => {
    fakeFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    const mutation = new MutationObserver(client, {
      mutationFn: () => apiRequest('/api/v1/projects', { method: 'POST' }),
    });
    await act(() => mutation.mutate().catch(() => undefined));

    expect(screen.getByRole('alert').textContent).toContain(
      'Can’t reach Orvane right now. Check your connection and try again.',
    );
    expect(screen.queryByRole('button', { name: 'Upgrade' })).toBeNull();
  });

  it('keeps silent what the caller marked silent', async () => {
    fakeFetch(() => jsonResponse(422, { error: { code: 'INVALID', message: 'Bad name.' } }));
    await act(async () => {
      await client
        .fetchQuery({ queryKey: ['quiet'], queryFn: () => apiRequest('/api/v1/x'), meta: { silent: true } })
        .catch(() => undefined);
      await new MutationObserver(client, {
        mutationFn: () => apiRequest('/api/v1/x', { method: 'POST' }),
        meta: { silent: true },
      })
        .mutate()
        .catch(() => undefined);
    });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), 2],
    ['a 503', () => emptyResponse(503), 2],
    ['a 404', () => emptyResponse(404), 1],
    ['a 401 on a refresh-exempt path', () => emptyResponse(401), 1],
  ])('tries a query again after %s only when it may pass', async (_name, answer, attempts) => {
    const fetch = fakeFetch(answer);
    const query = client.getQueryCache().build(client, {
      queryKey: ['retry'],
      queryFn: () => apiRequest('/api/v1/auth/login'),
      retryDelay: 0,
    });
    await act(() => query.fetch().catch(() => undefined));
    expect(fetch).toHaveBeenCalledTimes(attempts);
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });
});
