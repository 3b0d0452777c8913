import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LiveEvent } from './events';
import { backoffMs, LiveStream, type EventSourceLike } from './stream';

class FakeSource implements EventSourceLike {
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  private readonly listeners = new Map<string, Array<(event: MessageEvent) => void>>();

  constructor(readonly url: string) {}

  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }

  close() {
    this.readyState = 2;
  }

  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }

  send(type: string, data: unknown) {
    const text = typeof data === 'string' ? data : JSON.stringify(data);
    for (const listener of this.listeners.get(type) ?? []) listener(new MessageEvent(type, { data: text }));
  }

  /** A dropped connection the browser retries by itself (closed: false), or one it gave up on. */
  fail({ closed }: { closed: boolean }) {
    this.readyState = closed ? 2 : 0;
    this.onerror?.(new Event('error'));
  }
}

let sources: FakeSource[];
let connected: boolean[];
let applied: LiveEvent[];
let reconnects: number;

function startStream(projectId = 'prj_1') {
  const stream = new LiveStream(
    projectId,
    {
      onConnected: (value) => connected.push(value),
      onEvent: (event) => applied.push(event),
      beforeReconnect: async () => {
        reconnects += 1;
      },
    },
    (url) => {
      const source = new FakeSource(url);
      sources.push(source);
      return source;
    },
  );
  stream.start();
  return stream;
}

const latest = () => sources[sources.length - 1];

beforeEach(() => {
  vi.useFakeTimers();
  sources = [];
  connected = [];
  applied = [];
  reconnects = 0;
});

afterEach(() => vi.useRealTimers());

describe('resuming the stream', () => {
  it('connects without "after" first and resumes after the ready seq, or the last event since', async () => {
    startStream();
    expect(latest().url).toBe('/api/v1/projects/prj_1/events/stream');
    latest().open();
    latest().send('ready', { seq: 41 });
    latest().fail({ closed: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(latest().url).toBe('/api/v1/projects/prj_1/events/stream?after=41');

    latest().open();
    latest().send('ready', { seq: 41 });
    latest().send('agent.started', { type: 'agent.started', seq: 42 });
    latest().send('agent.step', { type: 'agent.step', seq: 43 });
    latest().fail({ closed: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(latest().url).toBe('/api/v1/projects/prj_1/events/stream?after=43');
    expect(reconnects).toBe(2);
    expect(connected).toEqual([true, false, true, false]);
  });

  it('encodes the project id in the path', () => {
    startStream('a/b c');
    expect(latest().url).toBe('/api/v1/projects/a%2Fb%20c/events/stream');
  });

  it('does not apply an event twice when the browser reconnects by itself and is sent it again', () => {
    startStream();
    latest().open();
    latest().send('ready', { seq: 10 });
    latest().send('message.delta', { type: 'message.delta', seq: 11, payload: { delta: 'a' } });
    latest().fail({ closed: false });
    latest().open();
    latest().send('ready', { seq: 12 });
    latest().send('message.delta', { type: 'message.delta', seq: 11, payload: { delta: 'a' } });
    latest().send('message.delta', { type: 'message.delta', seq: 12, payload: { delta: 'b' } });
    expect(applied.map((event) => event.seq)).toEqual([11, 12]);
    expect(sources).toHaveLength(1);
  });

  it('takes a restarted service’s lower numbers as new events', async () => {
    startStream();
    latest().open();
    latest().send('ready', { seq: 200 });
    latest().send('run.queued', { type: 'run.queued', seq: 201 });
    latest().fail({ closed: true });
    await vi.advanceTimersByTimeAsync(1000);
    latest().open();
    latest().send('ready', { seq: 3 });
    latest().send('run.queued', { type: 'run.queued', seq: 4 });
    expect(applied.map((event) => event.seq)).toEqual([201, 4]);
  });

  it('drops data that is not JSON and goes on', () => {
    startStream();
    latest().open();
    latest().send('agent.step', '{"type":');
    latest().send('agent.step', { type: 'agent.step', seq: 5 });
    expect(applied.map((event) => event.seq)).toEqual([5]);
  });
});

describe('backing off', () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [3, 8000],
    [4, 15000],
    [9, 15000],
  ])('attempt %i waits %i ms', (attempt, ms) => {
    expect(backoffMs(attempt)).toBe(ms);
  });

  it('waits 1, 2, 4, 8, 15, 15 s between closed attempts, and starts over after a successful open', async () => {
    startStream();
    const waits: number[] = [];
    for (let i = 0; i < 6; i += 1) {
      const before = sources.length;
      latest().fail({ closed: true });
      let waited = 0;
      while (sources.length === before) {
        await vi.advanceTimersByTimeAsync(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
    latest().open();
    latest().fail({ closed: true });
    await vi.advanceTimersByTimeAsync(999);
    const count = sources.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(sources.length).toBe(count + 1);
  });

  it('leaves a stream the browser is still retrying to the browser', async () => {
    startStream();
    latest().fail({ closed: false });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sources).toHaveLength(1);
    expect(connected).toEqual([false]);
  });

  it('stops a pending reconnect when closed', async () => {
    const stream = startStream();
    latest().fail({ closed: true });
    stream.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sources).toHaveLength(1);
    expect(reconnects).toBe(0);
  });
});
