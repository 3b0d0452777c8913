import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startService, client, request } from '../test_support/helpers.js';

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc.close());

const kAccess = '__Host-orvane_session';
const kRefresh = '__Secure-orvane_refresh';

function attributesOf(setCookie) {
  const [pair, ...attributes] = setCookie.split('; ');
  return { name: pair.slice(0, pair.indexOf('=')), value: pair.slice(pair.indexOf('=') + 1), attributes };
}

test('sign-in sets the access and refresh cookies as two headers with their exact attributes', async () => {
  const response = await request(svc.port, 'POST', '/api/v1/auth/login', {
    headers: { host: 'api.orvane.test:8443' },
    json: { email: ' Demo@Orvane.dev ', password: 'demo-password' },
  });
  assert.equal(response.status, 200);
  assert.equal(response.json.data.email, 'demo@orvane.dev');
  assert.equal(response.json.data.organization.slug, 'acme-team');

  const cookies = response.headers['set-cookie'];
  assert.equal(cookies.length, 2);
  const access = attributesOf(cookies[0]);
  const refresh = attributesOf(cookies[1]);
  assert.equal(access.name, kAccess);
  assert.match(access.value, /^[A-Za-z0-9_-]{32}$/);
  assert.deepEqual(access.attributes, ['Path=/', 'Secure', 'HttpOnly', 'SameSite=None']);
  assert.equal(refresh.name, kRefresh);
  assert.deepEqual(refresh.attributes, [
    'Path=/api/v1/auth',
    'Domain=api.orvane.test',
    'Secure',
    'HttpOnly',
    'SameSite=None',
    'Max-Age=2592000',
  ]);
});

test('sign-in refuses bad input with the service error shape', async () => {
  const cases = [
    { name: 'wrong password', body: '{"email":"demo@orvane.dev","password":"nope"}', status: 401, code: 'INVALID_CREDENTIALS' },
    { name: 'unknown email', body: '{"email":"x@orvane.dev","password":"demo-password"}', status: 401, code: 'INVALID_CREDENTIALS' },
    { name: 'missing password', body: '{"email":"demo@orvane.dev"}', status: 400, code: 'VALIDATION_ERROR' },
    { name: 'empty body', body: '', status: 400, code: 'VALIDATION_ERROR' },
    { name: 'array body', body: '[]', status: 400, code: 'VALIDATION_ERROR' },
    { name: 'broken JSON', body: '{"email":', status: 400, code: 'INVALID_JSON' },
  ];
  for (const { name, body, status, code } of cases) {
    const response = await request(svc.port, 'POST', '/api/v1/auth/login', { body });
    assert.equal(response.status, status, name);
    assert.equal(response.json.error.code, code, name);
    assert.equal(typeof response.json.error.message, 'string', name);
    assert.equal(response.headers['set-cookie'], undefined, name);
  }
});

test('me answers the user while signed in and 401 otherwise', async () => {
  const tab = client(svc.port);
  const anonymous = await tab.get('/api/v1/auth/me');
  assert.equal(anonymous.status, 401);
  assert.equal(anonymous.json.error.code, 'UNAUTHENTICATED');

  await tab.signIn();
  const me = await tab.get('/api/v1/auth/me');
  assert.equal(me.status, 200);
  assert.equal(me.json.data.id, 'usr_demo');

  const forged = await request(svc.port, 'GET', '/api/v1/auth/me', { headers: { cookie: `${kAccess}=forged` } });
  assert.equal(forged.status, 401);
});

test('an expired access session is renewed from the refresh cookie', async () => {
  const tab = client(svc.port);
  await tab.signIn();
  const firstAccess = tab.jar.get(kAccess);

  const expired = await request(svc.port, 'POST', '/dev/sessions/expire');
  assert.equal(expired.status, 200);
  assert.equal((await tab.get('/api/v1/auth/me')).status, 401);

  const renewed = await tab.post('/api/v1/auth/refresh');
  assert.equal(renewed.status, 200);
  assert.deepEqual(
    renewed.headers['set-cookie'].map((line) => attributesOf(line).name),
    [kAccess, kRefresh],
  );
  assert.notEqual(tab.jar.get(kAccess), firstAccess);
  assert.equal((await tab.get('/api/v1/auth/me')).status, 200);
});

test('refresh answers 401 without a valid refresh cookie', async () => {
  const cases = [
    { name: 'no cookie', cookie: undefined },
    { name: 'unknown token', cookie: `${kRefresh}=unknown` },
    { name: 'only the access cookie', cookie: `${kAccess}=whatever` },
    { name: 'renamed cookie the relay should have restored', cookie: 'orvane_secure__orvane_refresh=x' },
  ];
  for (const { name, cookie } of cases) {
    const response = await request(svc.port, 'POST', '/api/v1/auth/refresh', { headers: cookie ? { cookie } : {} });
    assert.equal(response.status, 401, name);
    assert.equal(response.json.error.code, 'UNAUTHENTICATED', name);
  }
});

test('expiring refresh sessions too makes the next refresh fail', async () => {
  const tab = client(svc.port);
  await tab.signIn();
  await request(svc.port, 'POST', '/dev/sessions/expire?refresh=1');
  assert.equal((await tab.post('/api/v1/auth/refresh')).status, 401);
});

test('sign-out clears both cookies and ends the refresh session', async () => {
  const tab = client(svc.port);
  await tab.signIn();
  const refreshToken = tab.jar.get(kRefresh);
  const response = await tab.post('/api/v1/auth/logout');
  assert.equal(response.status, 204);
  assert.deepEqual(response.headers['set-cookie'], [
    `${kAccess}=; Path=/; Secure; HttpOnly; SameSite=None; Max-Age=0`,
    `${kRefresh}=; Path=/api/v1/auth; Domain=127.0.0.1; Secure; HttpOnly; SameSite=None; Max-Age=0`,
  ]);
  const reuse = await request(svc.port, 'POST', '/api/v1/auth/refresh', { headers: { cookie: `${kRefresh}=${refreshToken}` } });
  assert.equal(reuse.status, 401);
});

test('the access session ends by itself after the configured lifetime', async () => {
  const short = await startService({ accessTtlSeconds: 0.3 });
  try {
    const tab = client(short.port);
    await tab.signIn();
    assert.equal((await tab.get('/api/v1/auth/me')).status, 200);
    await sleep(400);
    assert.equal((await tab.get('/api/v1/auth/me')).status, 401);
    assert.equal((await tab.post('/api/v1/auth/refresh')).status, 200);
    assert.equal((await tab.get('/api/v1/auth/me')).status, 200);
  } finally {
    await short.close();
  }
});
