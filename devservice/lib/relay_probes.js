// Endpoints that exercise an HTTP relay: echoes, streamed and broken bodies, redirects and slow answers.
import { createHash } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { once } from 'node:events';
import { badRequest, sendJson } from './http.js';

const kEchoTextLimit = 1024 * 1024;
// Body byte k of /dev/stream is kStreamAlphabet[k % 36], so a reader can check every byte it got.
export const kStreamAlphabet = '0123456789abcdefghijklmnopqrstuvwxyz';

function integerParam(query, name, { min, max, fallback }) {
  const text = query.get(name);
  if (text === null) return fallback;
  if (!/^\d{1,12}$/.test(text) || Number(text) < min || Number(text) > max) {
    throw badRequest(`${name} must be a whole number from ${min} to ${max}.`);
  }
  return Number(text);
}

// Resolves when the client has gone away, so that waits can stop early.
function closedSignal(res) {
  const controller = new AbortController();
  res.on('close', () => controller.abort());
  return controller.signal;
}

async function writeWithBackpressure(res, chunk, signal) {
  if (res.write(chunk)) return;
  await once(res, 'drain', { signal });
}

export function registerRelayProbeRoutes({ addDev }) {
  // Echoes the request: method, path, query, headers in arrival order (repeats kept) and the body.
  addDev('*', '/echo', async ({ req, res, pathname, search }) => {
    const hash = createHash('sha256');
    const kept = [];
    let length = 0;
    for await (const chunk of req) {
      hash.update(chunk);
      if (length < kEchoTextLimit) kept.push(chunk.subarray(0, kEchoTextLimit - length));
      length += chunk.length;
    }
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    sendJson(res, 200, {
      method: req.method,
      path: pathname,
      query: search,
      headers,
      body: length <= kEchoTextLimit ? Buffer.concat(kept).toString('utf8') : null,
      bodyLength: length,
      bodySha256: hash.digest('hex'),
    });
  });

  // Streams `bytes` bytes in chunks of `chunk` bytes with `delay-ms` between chunks; chunked unless
  // "length=1" asks for a Content-Length.
  addDev('GET', '/stream', async ({ res, query }) => {
    const total = integerParam(query, 'bytes', { min: 0, max: 4 * 1024 ** 3, fallback: 1024 });
    const chunkSize = integerParam(query, 'chunk', { min: 1, max: 16 * 1024 ** 2, fallback: 16384 });
    const delayMs = integerParam(query, 'delay-ms', { min: 0, max: 60000, fallback: 0 });
    const headers = { 'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (query.get('length') === '1') headers['Content-Length'] = total;
    res.writeHead(200, headers);
    res.flushHeaders();
    const signal = closedSignal(res);
    try {
      for (let sent = 0; sent < total && !signal.aborted; ) {
        const size = Math.min(chunkSize, total - sent);
        const chunk = Buffer.allocUnsafe(size);
        for (let i = 0; i < size; i += 1) chunk[i] = kStreamAlphabet.charCodeAt((sent + i) % 36);
        await writeWithBackpressure(res, chunk, signal);
        sent += size;
        if (delayMs > 0 && sent < total) await sleep(delayMs, undefined, { signal });
      }
      res.end();
    } catch (error) {
      if (!signal.aborted) throw error;
    }
  });

  addDev('GET', '/redirect', ({ res, query }) => {
    const status = integerParam(query, 'status', { min: 300, max: 399, fallback: 302 });
    res.writeHead(status, { Location: query.get('to') ?? '/dev/echo', 'Cache-Control': 'no-store' });
    res.end();
  });

  // Promises 1024 bytes, sends 512 of them, then cuts the connection.
  addDev('GET', '/drop', async ({ req, res }) => {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': 1024 });
    res.write('x'.repeat(512));
    await sleep(50);
    req.socket.destroy();
  });

  addDev('GET', '/slow-headers', async ({ res, query }) => {
    const ms = integerParam(query, 'ms', { min: 0, max: 600000, fallback: 1000 });
    const signal = closedSignal(res);
    try {
      await sleep(ms, undefined, { signal });
    } catch {
      return;
    }
    sendJson(res, 200, { waitedMs: ms });
  });
}
