// Test helpers: a service on a free port, a raw HTTP client that keeps repeated headers, a cookie jar
// keyed by the real cookie names, and an event-stream reader.
import http from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { createService } from '../lib/service.js';

export async function startService(overrides = {}) {
  const service = createService({ logOut: null, eventIntervalMs: 0, keepAliveMs: 0, ...overrides });
  const port = await service.listen(0);
  return { service, port, base: `http://127.0.0.1:${port}`, close: () => service.close() };
}

// Sends one request. `json` is serialised as the body; the answer's body is read whole.
export function request(port, method, path, { headers = {}, json, body } = {}) {
  const payload = json !== undefined ? JSON.stringify(json) : body;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('error', reject);
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed = null;
        try {
          parsed = JSON.parse(text);
        } catch {
          // Not every answer is JSON.
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json: parsed });
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

export class CookieJar {
  #cookies = new Map();

  // Stores the Set-Cookie values of an answer; Max-Age=0 removes a cookie.
  take(response) {
    for (const line of response.headers['set-cookie'] ?? []) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      if (/;\s*Max-Age=0(;|$)/i.test(line)) this.#cookies.delete(name);
      else this.#cookies.set(name, pair.slice(eq + 1).trim());
    }
    return response;
  }

  get(name) {
    return this.#cookies.get(name);
  }

  header() {
    return [...this.#cookies].map(([name, value]) => `${name}=${value}`).join('; ');
  }
}

// A client of the service with its own cookie jar, like a browser tab signed in to it.
export function client(port) {
  const jar = new CookieJar();
  const send = async (method, path, options = {}) => {
    const headers = { ...(options.headers ?? {}) };
    if (jar.header() !== '') headers.cookie = jar.header();
    return jar.take(await request(port, method, path, { ...options, headers }));
  };
  return {
    jar,
    get: (path, options) => send('GET', path, options),
    post: (path, json, options = {}) => send('POST', path, { ...options, json }),
    del: (path, options) => send('DELETE', path, options),
    signIn: () => send('POST', '/api/v1/auth/login', { json: { email: 'demo@orvane.dev', password: 'demo-password' } }),
  };
}

export function pkcePair() {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

// Opens an event stream and parses it as it arrives. `next()` resolves with the next event
// ({event, id, data}) and fails after `timeoutMs`.
export function openEventStream(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path, headers, agent: false }, (res) => {
      const events = [];
      const waiters = [];
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (text) => {
        buffer += text;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const event = { event: 'message', id: null, data: null, comment: false };
          const data = [];
          for (const line of block.split('\n')) {
            if (line.startsWith(':')) event.comment = true;
            else if (line.startsWith('event: ')) event.event = line.slice(7);
            else if (line.startsWith('id: ')) event.id = line.slice(4);
            else if (line.startsWith('data: ')) data.push(line.slice(6));
          }
          event.data = data.join('\n');
          if (waiters.length > 0) waiters.shift()(event);
          else events.push(event);
        }
      });
      const next = (timeoutMs = 2000) =>
        events.length > 0
          ? Promise.resolve(events.shift())
          : new Promise((resolveNext, rejectNext) => {
              const timer = setTimeout(() => rejectNext(new Error('no event in time')), timeoutMs);
              waiters.push((event) => {
                clearTimeout(timer);
                resolveNext(event);
              });
            });
      const ended = new Promise((resolveEnd) => res.on('close', resolveEnd));
      resolve({ status: res.statusCode, headers: res.headers, next, ended, close: () => req.destroy() });
    });
    req.on('error', reject);
  });
}
