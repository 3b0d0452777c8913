import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOAST_LIFETIME_MS, ToastStore } from './toastStore';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('ToastStore', () => {
  it('folds a repeated text into the toast on screen and keeps it up for another lifetime', () => {
    const store = new ToastStore();
    const changes = vi.fn();
    store.subscribe(changes);

    const first = store.show({ text: 'Can’t reach Orvane right now.' });
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1);
    expect(store.show({ text: 'Can’t reach Orvane right now.' })).toBe(first);
    const upgrade = store.show({ text: 'Can’t reach Orvane right now.', action: { label: 'Upgrade', onSelect: () => {} } });
    expect(upgrade).not.toBe(first);
    expect(store.snapshot().map((toast) => toast.id)).toEqual([first, upgrade]);
    expect(changes).toHaveBeenCalledTimes(2);

    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1);
    expect(store.snapshot().map((toast) => toast.id)).toEqual([first, upgrade]);
    vi.advanceTimersByTime(1);
    expect(store.snapshot()).toEqual([]);
  });

  it('removes a dismissed toast at once and only once', () => {
    const store = new ToastStore();
    const id = store.show({ text: 'That already exists.' });
    const changes = vi.fn();
    store.subscribe(changes);
    store.dismiss(id);
    store.dismiss(id);
    vi.advanceTimersByTime(TOAST_LIFETIME_MS);
    expect(store.snapshot()).toEqual([]);
    expect(changes).toHaveBeenCalledTimes(1);
  });
});
