// A stand-in for the browser's fetch in tests: answers come from a handler,
// every call is recorded, nothing touches the network.
import { vi } from 'vitest';

export type FetchHandler = (path: string, init: RequestInit) => Response | Promise<Response>;

// Typed as the access layer calls fetch: a path text and an init object.
export function fakeFetch(handler: FetchHandler) {
  const mock = vi.fn(async (input: string, init: RequestInit) => handler(String(input), init ?? {}));
  vi.stubGlobal('fetch', mock);
  return mock;
}

/** "METHOD path" of every call so far, in order. */
export function requestLines(mock: ReturnType<typeof fakeFetch>): string[] {
  return mock.mock.calls.map(([input, init]) => `${init?.method ?? 'GET'} ${input}`);
}

export function jsonResponse(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function textResponse(status: number, body: string, contentType = 'text/plain; charset=utf-8'): Response {
  return new Response(body, { status, headers: { 'Content-Type': contentType } });
}

export function emptyResponse(status: number): Response {
  return new Response(null, { status });
}

/** A promise with its resolve function, for answers a test releases by hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

/** Lets pending timers of zero delay and all microtasks run. */
export function nextTurn(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
