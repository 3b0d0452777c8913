import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startService, client, request, pkcePair } from '../test_support/helpers.js';

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc.close());

const kAppPort = 47823;

// Starts a desktop sign-in and follows the provider page's auto-approval; returns the loopback URL the
// browser is sent back to.
async function signInThroughBrowser({ challenge, next = '/projects/prj_field', auto = '1' }) {
  const start = await request(svc.port, 'POST', '/api/v1/auth/oauth/desktop/start', {
    json: { provider: 'github', next, challenge, challengeMethod: 'S256', port: kAppPort },
  });
  assert.equal(start.status, 200);
  const providerPage = new URL(start.json.data.url);
  const approve = await request(svc.port, 'GET', `${providerPage.pathname}${providerPage.search}&auto=${auto}`);
  assert.equal(approve.status, 302);
  return new URL(approve.headers.location);
}

test('providers are listed in the data envelope', async () => {
  const response = await request(svc.port, 'GET', '/api/v1/auth/oauth/providers');
  assert.equal(response.status, 200);
  assert.deepEqual(response.json.data.map((provider) => provider.id), ['github', 'google']);
  assert.ok(response.json.meta);
});

test('start answers the provider page on this service, which offers Approve', async () => {
  const { challenge } = pkcePair();
  const start = await request(svc.port, 'POST', '/api/v1/auth/oauth/desktop/start', {
    json: { provider: 'google', challenge, port: kAppPort },
  });
  const url = new URL(start.json.data.url);
  assert.equal(url.origin, `http://127.0.0.1:${svc.port}`);
  assert.equal(url.pathname, '/dev/oauth/authorize');

  const page = await request(svc.port, 'GET', url.pathname + url.search);
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.text, /<button name=decision value=approve>Approve<\/button>/);
  assert.match(page.text, /Google/);
});

test('approving sends the browser to the app with a code, and the exchange signs the caller in', async () => {
  const { verifier, challenge } = pkcePair();
  const back = await signInThroughBrowser({ challenge });
  assert.equal(back.origin, `http://127.0.0.1:${kAppPort}`);
  assert.equal(back.pathname, '/oauth/desktop');
  const code = back.searchParams.get('code');
  // The app's return page accepts at most 128 letters, digits, "-" and "_".
  assert.match(code, /^[A-Za-z0-9_-]{1,128}$/);
  assert.ok(back.searchParams.get('state'));

  const tab = client(svc.port);
  const exchange = await tab.post('/api/v1/auth/oauth/desktop/exchange', { code, verifier });
  assert.equal(exchange.status, 200);
  assert.equal(exchange.json.data.next, '/projects/prj_field');
  assert.deepEqual(
    exchange.headers['set-cookie'].map((line) => line.split('=')[0]),
    ['__Host-orvane_session', '__Secure-orvane_refresh'],
  );
  assert.equal((await tab.get('/api/v1/auth/me')).status, 200);

  const reuse = await client(svc.port).post('/api/v1/auth/oauth/desktop/exchange', { code, verifier });
  assert.equal(reuse.status, 400);
  assert.equal(reuse.json.error.code, 'INVALID_CODE');
});

test('a wrong verifier is refused and spends the code', async () => {
  const { verifier, challenge } = pkcePair();
  const code = (await signInThroughBrowser({ challenge })).searchParams.get('code');
  const wrong = await request(svc.port, 'POST', '/api/v1/auth/oauth/desktop/exchange', {
    json: { code, verifier: pkcePair().verifier },
  });
  assert.equal(wrong.status, 400);
  assert.equal(wrong.json.error.code, 'INVALID_VERIFIER');
  assert.equal(wrong.headers['set-cookie'], undefined);

  const retry = await request(svc.port, 'POST', '/api/v1/auth/oauth/desktop/exchange', { json: { code, verifier } });
  assert.equal(retry.json.error.code, 'INVALID_CODE');
});

test('denying sends the browser back with access_denied and no code', async () => {
  const back = await signInThroughBrowser({ challenge: pkcePair().challenge, auto: 'deny' });
  assert.equal(back.searchParams.get('error'), 'access_denied');
  assert.equal(back.searchParams.get('code'), null);
});

test('the provider page form approves once; its state cannot be used again', async () => {
  const { challenge } = pkcePair();
  const start = await request(svc.port, 'POST', '/api/v1/auth/oauth/desktop/start', {
    json: { provider: 'github', challenge, port: kAppPort },
  });
  const state = new URL(start.json.data.url).searchParams.get('state');
  const form = `state=${encodeURIComponent(state)}&decision=approve`;
  const headers = { 'content-type': 'application/x-www-form-urlencoded' };
  const first = await request(svc.port, 'POST', '/dev/oauth/authorize', { headers, body: form });
  assert.equal(first.status, 302);
  assert.ok(new URL(first.headers.location).searchParams.get('code'));
  const second = await request(svc.port, 'POST', '/dev/oauth/authorize', { headers, body: form });
  assert.equal(second.status, 400);
});

test('an unsafe next falls back to the dashboard', async () => {
  for (const next of ['//evil.example/x', 'https://evil.example/', 'dashboard', '/\\evil']) {
    const { verifier, challenge } = pkcePair();
    const code = (await signInThroughBrowser({ challenge, next })).searchParams.get('code');
    const exchange = await request(svc.port, 'POST', '/api/v1/auth/oauth/desktop/exchange', { json: { code, verifier } });
    assert.equal(exchange.json.data.next, '/dashboard', next);
  }
});

test('start validates its input', async () => {
  const { challenge } = pkcePair();
  const cases = [
    { name: 'unknown provider', body: { provider: 'myspace', challenge, port: kAppPort } },
    { name: 'short challenge', body: { provider: 'github', challenge: 'abc', port: kAppPort } },
    { name: 'plain method', body: { provider: 'github', challenge, challengeMethod: 'plain', port: kAppPort } },
    { name: 'missing port', body: { provider: 'github', challenge } },
    { name: 'port out of range', body: { provider: 'github', challenge, port: 70000 } },
    { name: 'port as text', body: { provider: 'github', challenge, port: '47823' } },
  ];
  for (const { name, body } of cases) {
    const response = await request(svc.port, 'POST', '/api/v1/auth/oauth/desktop/start', { json: body });
    assert.equal(response.status, 400, name);
    assert.equal(response.json.error.code, 'VALIDATION_ERROR', name);
  }
});

test('a code left unused past its lifetime is refused', async () => {
  const short = await startService({ codeTtlSeconds: 0.1 });
  try {
    const { verifier, challenge } = pkcePair();
    const start = await request(short.port, 'POST', '/api/v1/auth/oauth/desktop/start', {
      json: { provider: 'github', challenge, port: kAppPort },
    });
    const page = new URL(start.json.data.url);
    const approve = await request(short.port, 'GET', `${page.pathname}${page.search}&auto=1`);
    const code = new URL(approve.headers.location).searchParams.get('code');
    await sleep(150);
    const exchange = await request(short.port, 'POST', '/api/v1/auth/oauth/desktop/exchange', { json: { code, verifier } });
    assert.equal(exchange.status, 400);
    assert.equal(exchange.json.error.code, 'INVALID_CODE');
  } finally {
    await short.close();
  }
});
