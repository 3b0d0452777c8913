import { describe, expect, it } from 'vitest';
import type { AgentStatus } from './localDocuments';
import { AgentWatcherRules, nextWatchDelay, WatcherPageMemory } from './agentWatcher';

function status(step: AgentStatus['step'], extra: Partial<AgentStatus> = {}): AgentStatus {
  return {
    available: true,
    agents: ['codex', 'claude', 'gemini'],
    step,
    agent: step === 'idle' ? null : 'claude',
    code: null,
    login_url: null,
    accepts_code: false,
    detail: null,
    error: null,
    device_id: null,
    ...extra,
  };
}

const running = (device: string) => status('running', { device_id: device });
const list = (ids: string[], requestedAt: number) => ({ ids, requestedAt });

describe('status polling pace', () => {
  it.each([
    [null, 10_000],
    [status('idle'), 10_000],
    [running('dev_1'), 10_000],
    [status('preparing'), 1_000],
    [status('pairing', { code: 'ABCD-2345' }), 1_000],
    [status('failed'), 1_000],
  ])('after %j waits %i ms', (read, delay) => {
    expect(nextWatchDelay(read)).toBe(delay);
  });
});

describe('pairing approval', () => {
  it('approves each new code once, retries a refused one only when it shows up anew', () => {
    const rules = new AgentWatcherRules(new WatcherPageMemory());
    const pairing = (code: string | null) => status('pairing', { code });
    expect(rules.codeToApprove(pairing('AAAA-1111'))).toBe('AAAA-1111');
    rules.approvalFailed('AAAA-1111');
    // The same code stays on screen: not retried.
    expect(rules.codeToApprove(pairing('AAAA-1111'))).toBeNull();
    expect(rules.codeToApprove(pairing('AAAA-1111'))).toBeNull();
    // A new code is approved at once.
    expect(rules.codeToApprove(pairing('BBBB-2222'))).toBe('BBBB-2222');
    // The refused one coming back after another code is tried again; the approved one is not.
    expect(rules.codeToApprove(pairing('AAAA-1111'))).toBe('AAAA-1111');
    expect(rules.codeToApprove(pairing('BBBB-2222'))).toBeNull();
    expect(rules.codeToApprove(null)).toBeNull();
  });

  it('remembers approved codes for the page, across watcher mounts', () => {
    const page = new WatcherPageMemory();
    const first = new AgentWatcherRules(page);
    expect(first.codeToApprove(status('pairing', { code: 'AAAA-1111' }))).toBe('AAAA-1111');
    expect(first.codeToApprove(status('pairing', { code: 'CCCC-3333' }))).toBe('CCCC-3333');
    first.approvalFailed('CCCC-3333');
    const again = new AgentWatcherRules(page);
    expect(again.codeToApprove(status('pairing', { code: 'AAAA-1111' }))).toBeNull();
    const third = new AgentWatcherRules(page);
    expect(third.codeToApprove(status('pairing', { code: 'CCCC-3333' }))).toBe('CCCC-3333');
  });
});

describe('repair of a device the service no longer lists', () => {
  type Step =
    | { at: number; status: AgentStatus | null; devices?: { ids: string[]; requestedAt: number } | null; note?: boolean; repair: string | null };

  // Each row feeds the rules one status (and the device list as it stands) at a time, as the watcher does.
  const sequences: Array<[string, Step[]]> = [
    [
      'no repair until a list fetched after the device was noticed also lacks it',
      [
        { at: 1_000, status: running('dev_a'), devices: list([], 500), note: true, repair: null },
        { at: 1_500, status: running('dev_a'), devices: list([], 1_000), repair: null },
        { at: 2_000, status: running('dev_a'), devices: list(['dev_a'], 1_600), repair: null },
        { at: 9_000, status: running('dev_a'), devices: list(['dev_x'], 8_000), repair: 'dev_a' },
        { at: 9_500, status: running('dev_a'), devices: list([], 9_100), repair: null },
      ],
    ],
    [
      'a second device waits three minutes after the first repair',
      [
        { at: 1_000, status: running('dev_a'), devices: null, note: true, repair: null },
        { at: 2_000, status: running('dev_a'), devices: list([], 1_500), repair: 'dev_a' },
        { at: 3_000, status: running('dev_b'), devices: list([], 2_500), note: true, repair: null },
        { at: 4_000, status: running('dev_b'), devices: list([], 3_500), repair: null },
        { at: 181_999, status: running('dev_b'), devices: list([], 181_000), repair: null },
        { at: 182_000, status: running('dev_b'), devices: list([], 181_000), repair: 'dev_b' },
      ],
    ],
    [
      'nothing while the device list has not loaded, or while not running',
      [
        { at: 1_000, status: running('dev_a'), devices: null, note: true, repair: null },
        { at: 5_000, status: running('dev_a'), devices: null, repair: null },
        { at: 6_000, status: status('connecting', { device_id: 'dev_a' }), devices: list([], 5_500), repair: null },
        { at: 7_000, status: null, devices: list([], 6_500), repair: null },
      ],
    ],
    [
      'a device that comes back running is noticed anew and needs a fresh list again',
      [
        { at: 1_000, status: running('dev_a'), devices: list(['dev_a'], 1_500), note: true, repair: null },
        { at: 2_000, status: status('connecting'), devices: list(['dev_a'], 1_500), repair: null },
        { at: 3_000, status: running('dev_a'), devices: list([], 2_500), note: true, repair: null },
        { at: 4_000, status: running('dev_a'), devices: list([], 3_500), repair: 'dev_a' },
      ],
    ],
  ];

  it.each(sequences)('%s', (_name, steps) => {
    const rules = new AgentWatcherRules(new WatcherPageMemory());
    steps.forEach((step, index) => {
      expect([index, rules.noteRunningDevice(step.status, step.at)]).toEqual([index, step.note ?? false]);
      expect([index, rules.deviceToRepair(step.status, step.devices ?? null, step.at)]).toEqual([index, step.repair]);
    });
  });

  it('repairs a device once per page, even after the watcher is mounted again', () => {
    const page = new WatcherPageMemory();
    const first = new AgentWatcherRules(page);
    first.noteRunningDevice(running('dev_a'), 1_000);
    expect(first.deviceToRepair(running('dev_a'), list([], 2_000), 2_000)).toBe('dev_a');
    const again = new AgentWatcherRules(page);
    again.noteRunningDevice(running('dev_a'), 500_000);
    expect(again.deviceToRepair(running('dev_a'), list([], 501_000), 501_000)).toBeNull();
  });
});
