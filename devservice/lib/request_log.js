// Every request the service receives, kept in memory for tests and printed as one line on standard output.
// Cookie values and credentials never enter the log; cookie names do, since they show what a relay sent.
import { cookieNames } from './cookies.js';

const kLoggedHeaders = [
  'host',
  'user-agent',
  'accept',
  'accept-encoding',
  'content-type',
  'content-length',
  'transfer-encoding',
  'origin',
  'referer',
  'last-event-id',
  'x-forwarded-for',
];
const kCapacity = 10000;

export class RequestLog {
  #entries = [];
  #nextIndex = 0;
  #out;

  constructor({ out }) {
    this.#out = out;
  }

  record(req) {
    const headers = {};
    for (const name of kLoggedHeaders) if (req.headers[name] !== undefined) headers[name] = req.headers[name];
    if (req.headers.authorization) headers.authorization = `${req.headers.authorization.split(' ')[0]} (hidden)`;
    const entry = {
      index: this.#nextIndex,
      time: new Date().toISOString(),
      method: req.method,
      path: req.url,
      headers,
      cookieNames: cookieNames(req.headers.cookie),
      status: null,
      durationMs: null,
    };
    this.#nextIndex += 1;
    this.#entries.push(entry);
    if (this.#entries.length > kCapacity) this.#entries.shift();
    const cookies = entry.cookieNames.length > 0 ? entry.cookieNames.join(',') : '-';
    this.#out?.write(`${entry.time} ${entry.method} ${entry.path} host=${headers.host ?? '-'} cookies=${cookies}\n`);
    return entry;
  }

  // Indexes keep counting across clears, so a reader that asks for "since its last index" never misses one.
  since(index) {
    return this.#entries.filter((entry) => entry.index >= index);
  }

  get nextIndex() {
    return this.#nextIndex;
  }

  clear() {
    this.#entries = [];
  }
}

export const isRequestLogPath = (pathname) => pathname === '/dev/requests' || pathname === '/api/dev/requests';
