import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { connect } from 'node:net';
import { createHash } from 'node:crypto';
import { startService, client, request } from '../test_support/helpers.js';
import { kStreamAlphabet } from '../lib/relay_probes.js';

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc.close());

test('the request log keeps each request with cookie names but never their values', async () => {
  await request(svc.port, 'DELETE', '/dev/requests');
  const tab = client(svc.port);
  await tab.signIn();
  const secret = tab.jar.get('__Host-orvane_session');
  await request(svc.port, 'GET', '/api/v1/projects?page=2', {
    headers: { cookie: `${tab.jar.header()}; theme=dark`, 'accept-encoding': 'gzip', authorization: 'Bearer s3cret' },
  });

  const log = await request(svc.port, 'GET', '/dev/requests');
  assert.equal(log.status, 200);
  const entries = log.json.data;
  assert.deepEqual(entries.map((e) => `${e.method} ${e.path}`), ['POST /api/v1/auth/login', 'GET /api/v1/projects?page=2']);
  const [, projects] = entries;
  assert.deepEqual(projects.cookieNames, ['__Host-orvane_session', '__Secure-orvane_refresh', 'theme']);
  assert.equal(projects.headers['accept-encoding'], 'gzip');
  assert.equal(projects.headers.host, `127.0.0.1:${svc.port}`);
  assert.equal(projects.status, 200);
  assert.ok(!Number.isNaN(Date.parse(projects.time)));
  assert.ok(!log.text.includes(secret), 'cookie value leaked into the log');
  assert.ok(!log.text.includes('s3cret'), 'credential leaked into the log');

  const since = await request(svc.port, 'GET', `/dev/requests?since=${projects.index}`);
  assert.deepEqual(since.json.data.map((e) => e.index), [projects.index]);
  assert.equal(since.json.meta.next, projects.index + 1);

  assert.equal((await request(svc.port, 'DELETE', '/dev/requests')).status, 204);
  assert.deepEqual((await request(svc.port, 'GET', '/dev/requests')).json.data, []);
});

// Sends request bytes as written, so that header order, repeats and odd targets reach the service intact.
function rawRequest(port, rawText) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => socket.end(rawText));
    const chunks = [];
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
    socket.on('error', reject);
  });
}

test('echo returns method, path, query, headers in order with repeats, and the body', async () => {
  const body = 'hello relay';
  const answer = await rawRequest(
    svc.port,
    [
      'PATCH /api/dev/echo?b=2&a=1 HTTP/1.1',
      `Host: 127.0.0.1:${svc.port}`,
      'X-Repeat: one',
      'Cookie: __Host-sid=1',
      'X-Repeat: two',
      `Content-Length: ${body.length}`,
      'Connection: close',
      '',
      body,
    ].join('\r\n'),
  );
  const echoed = JSON.parse(answer.slice(answer.indexOf('\r\n\r\n') + 4));
  assert.equal(echoed.method, 'PATCH');
  assert.equal(echoed.path, '/api/dev/echo');
  assert.equal(echoed.query, 'b=2&a=1');
  assert.deepEqual(echoed.headers, [
    ['Host', `127.0.0.1:${svc.port}`],
    ['X-Repeat', 'one'],
    ['Cookie', '__Host-sid=1'],
    ['X-Repeat', 'two'],
    ['Content-Length', String(body.length)],
    ['Connection', 'close'],
  ]);
  assert.equal(echoed.body, body);
  assert.equal(echoed.bodyLength, body.length);
  assert.equal(echoed.bodySha256, createHash('sha256').update(body).digest('hex'));
});

test('stream sends the asked number of bytes in the asked chunks', async () => {
  const chunkSizes = [];
  const received = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: svc.port, path: '/dev/stream?bytes=100&chunk=30&delay-ms=5', agent: false }, (res) => {
      assert.equal(res.headers['transfer-encoding'], 'chunked');
      const chunks = [];
      res.on('data', (chunk) => {
        chunkSizes.push(chunk.length);
        chunks.push(chunk);
      });
      res.on('end', () => resolve(Buffer.concat(chunks).toString('ascii')));
    }).on('error', reject);
  });
  const expected = Array.from({ length: 100 }, (_, k) => kStreamAlphabet[k % 36]).join('');
  assert.equal(received, expected);
  assert.deepEqual(chunkSizes, [30, 30, 30, 10]);

  const sized = await request(svc.port, 'GET', '/dev/stream?bytes=10&length=1');
  assert.equal(sized.headers['content-length'], '10');
  assert.equal(sized.text, '0123456789');
  assert.equal((await request(svc.port, 'GET', '/dev/stream?bytes=-5')).status, 400);
});

test('redirect, drop and slow-headers behave as their names say', async () => {
  const redirect = await request(svc.port, 'GET', '/api/dev/redirect?to=%2Fsomewhere%3Fx%3D1');
  assert.equal(redirect.status, 302);
  assert.equal(redirect.headers.location, '/somewhere?x=1');

  const dropped = await new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port: svc.port, path: '/dev/drop', agent: false }, (res) => {
      let length = 0;
      res.on('data', (chunk) => {
        length += chunk.length;
      });
      res.on('error', () => resolve({ length, aborted: true }));
      res.on('end', () => resolve({ length, aborted: false }));
    });
  });
  assert.deepEqual(dropped, { length: 512, aborted: true });

  const started = Date.now();
  const slow = await request(svc.port, 'GET', '/dev/slow-headers?ms=150');
  assert.equal(slow.status, 200);
  assert.ok(Date.now() - started >= 140);
});

test('bad input is answered, never fatal', async () => {
  const big = JSON.stringify({ email: 'x'.repeat(1024 * 1024 + 10), password: 'p' });
  const tooLarge = await request(svc.port, 'POST', '/api/v1/auth/login', { body: big });
  assert.equal(tooLarge.status, 413);
  assert.equal(tooLarge.json.error.code, 'PAYLOAD_TOO_LARGE');

  const absolute = await rawRequest(svc.port, 'GET http://[bad/api/v1/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  assert.match(absolute, /^HTTP\/1\.1 (400|404)/);

  const outside = await request(svc.port, 'GET', '/no/such/page');
  assert.equal(outside.status, 404);
  assert.equal(outside.json.error.code, 'NOT_FOUND');

  assert.equal((await request(svc.port, 'GET', '/api/v1/auth/me')).status, 401, 'the service still answers');
});
