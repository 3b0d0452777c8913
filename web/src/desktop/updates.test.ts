import { afterEach, describe, expect, it, vi } from 'vitest';
import { emptyResponse, fakeFetch, requestLines } from '../testing/fakeFetch';
import type { UpdateStatus } from './localDocuments';
import { applyUpdate, bannerUpdate, LAUNCH_POLL_MS, pickUpdate, waitForLaunchCheck } from './updates';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const status = (checking: boolean, ui: number | null, app: string | null): UpdateStatus => ({ checking, ui, app });

describe('choosing an update', () => {
  it.each([
    ['nothing waiting', status(false, null, null), null, null],
    ['a UI build', status(false, 301, null), 'ui:301', 'ui:301'],
    ['an application version', status(false, null, '0.6.9'), 'app:0.6.9', 'app:0.6.9'],
    ['both: the application wins', status(false, 301, '0.6.9'), 'app:0.6.9', 'app:0.6.9'],
    ['an empty version is no update', status(false, 301, ''), 'ui:301', 'ui:301'],
    ['build number 0 is still a build', status(false, 0, null), 'ui:0', 'ui:0'],
    ['while the launch check runs the banner waits', status(true, 301, null), 'ui:301', null],
    ['no document', null, null, null],
  ])('%s', (_name, document, picked, banner) => {
    expect(pickUpdate(document)?.identity ?? null).toBe(picked);
    expect(bannerUpdate(document, null)?.identity ?? null).toBe(banner);
  });

  it('keeps a dismissed update hidden and shows a newer one again', () => {
    expect(bannerUpdate(status(false, 301, null), 'ui:301')).toBeNull();
    expect(bannerUpdate(status(false, 302, null), 'ui:301')?.identity).toBe('ui:302');
    expect(bannerUpdate(status(false, 301, '0.6.9'), 'ui:301')?.identity).toBe('app:0.6.9');
  });
});

describe('waiting for the launch check', () => {
  function clockAt(start: number) {
    let now = start;
    return {
      now: () => now,
      sleep: async (ms: number) => {
        now += ms;
      },
    };
  }

  it('gives up after 150 seconds of "checking"', async () => {
    const clock = clockAt(1000);
    let reads = 0;
    const last = await waitForLaunchCheck(async () => {
      reads += 1;
      return status(true, null, null);
    }, clock);
    expect(last?.checking).toBe(true);
    // Reads at 0, 0.4, ..., 150.0 s are within the limit; the one at 150.4 s ends the wait.
    expect(reads).toBe(Math.floor(150_000 / LAUNCH_POLL_MS) + 2);
    expect(clock.now() - 1000).toBe(150_400);
  });

  it('stops at the first read that is not checking, or that failed', async () => {
    const answers = [status(true, null, null), status(true, null, null), status(false, 7, null)];
    expect(await waitForLaunchCheck(async () => answers.shift() ?? null, clockAt(0))).toEqual(status(false, 7, null));
    const failing = [status(true, null, null), null];
    expect(await waitForLaunchCheck(async () => failing.shift() ?? null, clockAt(0))).toBeNull();
  });
});

describe('applying an update', () => {
  it.each([
    ['ui', 204, true, 1],
    ['ui', 409, false, 0],
    ['app', 202, true, 0],
  ] as const)('kind=%s answered %i: applied %s, page reloaded %i times', async (kind, answer, applied, reloads) => {
    const fetch = fakeFetch(() => emptyResponse(answer));
    const reload = vi.fn();
    expect(await applyUpdate(kind, reload)).toBe(applied);
    expect(reload).toHaveBeenCalledTimes(reloads);
    expect(requestLines(fetch)).toEqual([`POST /__orvane/updates/apply?kind=${kind}`]);
    expect(new Headers(fetch.mock.calls[0][1].headers).get('x-orvane-update')).toBe('1');
  });

  it('counts a request that got no answer as not applied', async () => {
    fakeFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    const reload = vi.fn();
    expect(await applyUpdate('ui', reload)).toBe(false);
    expect(reload).not.toHaveBeenCalled();
  });
});
