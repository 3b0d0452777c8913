// One project's live event stream: opens it, resumes after the last event
// seen, and when the stream closes, backs off (1, 2, 4, 8, then 15 s) and
// renews the session before trying again.
import { ServicePath } from '../api/serviceContract';
import { LIVE_EVENT_TYPES, type LiveEvent } from './events';

export const MAX_BACKOFF_MS = 15_000;

export function backoffMs(attempt: number): number {
  return Math.min(MAX_BACKOFF_MS, 1000 * 2 ** attempt);
}

/** The parts of EventSource the stream uses, so that tests can stand in for it. */
export interface EventSourceLike {
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onerror: ((event: Event) => void) | null;
  addEventListener(type: string, listener: (event: MessageEvent) => void): void;
  close(): void;
}

export type EventSourceFactory = (url: string) => EventSourceLike;

const CLOSED = 2;

export const browserEventSource: EventSourceFactory = (url) => new EventSource(url, { withCredentials: true });

export interface LiveStreamHandlers {
  onConnected(connected: boolean): void;
  /** A parsed event of a listened type, in stream order, each at most once. */
  onEvent(event: LiveEvent): void;
  /** Before each reconnect: renew the session, mark the project's record stale. */
  beforeReconnect(): Promise<unknown>;
}

function parse(data: unknown): LiveEvent | null {
  if (typeof data !== 'string') return null;
  try {
    const value: unknown = JSON.parse(data);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as LiveEvent) : null;
  } catch {
    return null;
  }
}

const seqOf = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export class LiveStream {
  private source: EventSourceLike | null = null;
  private attempts = 0;
  private lastSeq: number | null = null;
  // The highest seq applied since the service last said where its stream stands: a browser that reconnects
  // by itself may be sent events again that were already applied, and those are skipped.
  private appliedUpTo: number | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private readonly projectId: string,
    private readonly handlers: LiveStreamHandlers,
    private readonly createSource: EventSourceFactory = browserEventSource,
  ) {}

  start(): void {
    this.stopped = false;
    this.open();
  }

  /** Stops a pending reconnect and closes the stream. */
  stop(): void {
    this.stopped = true;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.source?.close();
    this.source = null;
  }

  private url(): string {
    const base = ServicePath.projectEvents(this.projectId);
    return this.lastSeq === null ? base : `${base}?after=${this.lastSeq}`;
  }

  private open(): void {
    let source: EventSourceLike;
    try {
      source = this.createSource(this.url());
    } catch {
      // A stream that cannot even be opened is retried like one that closed.
      this.scheduleReconnect();
      return;
    }
    this.source = source;
    source.onopen = () => {
      if (this.source !== source) return;
      this.attempts = 0;
      this.handlers.onConnected(true);
    };
    source.onerror = () => {
      if (this.source !== source) return;
      this.handlers.onConnected(false);
      // While the browser is reconnecting by itself there is nothing to do.
      if (source.readyState !== CLOSED) return;
      source.close();
      this.source = null;
      this.scheduleReconnect();
    };
    source.addEventListener('ready', (message) => {
      if (this.source !== source) return;
      const seq = seqOf(parse(message.data)?.seq);
      if (seq === null) return;
      if (this.lastSeq === null) this.lastSeq = seq;
      // A service whose stream stands below what was applied has started its numbering afresh
      // (a restart): its events are new, whatever their numbers.
      if (this.appliedUpTo !== null && seq < this.appliedUpTo) this.appliedUpTo = null;
    });
    for (const type of LIVE_EVENT_TYPES) {
      source.addEventListener(type, (message) => {
        if (this.source !== source) return;
        const event = parse(message.data);
        if (!event) return;
        const seq = seqOf(event.seq);
        if (seq !== null) {
          if (this.appliedUpTo !== null && seq <= this.appliedUpTo) return;
          this.lastSeq = seq;
          this.appliedUpTo = seq;
        }
        this.handlers.onEvent(event);
      });
    }
  }

  private scheduleReconnect(): void {
    const delay = backoffMs(this.attempts);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.attempts += 1;
      void this.handlers.beforeReconnect().finally(() => {
        if (!this.stopped) this.open();
      });
    }, delay);
  }
}
