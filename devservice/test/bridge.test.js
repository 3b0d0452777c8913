import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, client, request, openEventStream } from '../test_support/helpers.js';
import { normalizeUserCode } from '../lib/bridge.js';

let svc;
let tab;
before(async () => {
  svc = await startService();
  tab = client(svc.port);
  await tab.signIn();
});
after(() => svc.close());

const base = '/api/v1/agent-bridge';
const bearer = (token) => ({ authorization: `Bearer ${token}` });

async function createPairing(deviceName = 'dana-laptop') {
  const response = await request(svc.port, 'POST', `${base}/pairings`, { json: { deviceName, agent: 'claude' } });
  assert.equal(response.status, 201);
  return response.json.data;
}

// Pairs a device through the whole flow and brings it online; returns its id and token.
async function pairedDevice(deviceName) {
  const pairing = await createPairing(deviceName);
  await tab.post(`${base}/pairings/${pairing.userCode}/approve`);
  const status = await request(svc.port, 'GET', `${base}/pairings/${pairing.userCode}/status`, { headers: bearer(pairing.secret) });
  const { deviceId, deviceToken } = status.json.data;
  await request(svc.port, 'POST', `${base}/devices/${deviceId}/heartbeat`, { headers: bearer(deviceToken), json: { activeJobs: 1 } });
  return { deviceId, deviceToken };
}

test('user codes are normalised to two groups of four', () => {
  const cases = [
    ['abcd efgh', 'ABCD-EFGH'],
    ['ABCD-1234', 'ABCD-1234'],
    ['ab-cd-12-34', 'ABCD-1234'],
    ['abc-defg', 'ABCDEFG'],
  ];
  for (const [input, expected] of cases) assert.equal(normalizeUserCode(input), expected, input);
});

test('a pairing goes from pending to approved, and the bridge then gets its device', async () => {
  const pairing = await createPairing();
  assert.match(pairing.userCode, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  const statusPath = `${base}/pairings/${pairing.userCode}/status`;

  const pending = await request(svc.port, 'GET', statusPath, { headers: bearer(pairing.secret) });
  assert.deepEqual(pending.json.data, { status: 'pending', deviceId: null, deviceToken: null });
  assert.equal((await request(svc.port, 'GET', statusPath, { headers: bearer('wrong') })).status, 401);

  const lookup = await tab.get(`${base}/pairings/${pairing.userCode.toLowerCase().replace('-', '%20')}`);
  assert.equal(lookup.status, 200);
  assert.equal(lookup.json.data.userCode, pairing.userCode);
  assert.equal(lookup.json.data.deviceName, 'dana-laptop');

  const approve = await tab.post(`${base}/pairings/${pairing.userCode}/approve`);
  assert.equal(approve.status, 200);
  const again = await tab.post(`${base}/pairings/${pairing.userCode}/approve`);
  assert.equal(again.status, 409);
  assert.match(again.json.error.message, /already used/);

  const approved = (await request(svc.port, 'GET', statusPath, { headers: bearer(pairing.secret) })).json.data;
  assert.equal(approved.status, 'approved');
  assert.equal(approved.deviceId, approve.json.data.deviceId);

  const listed = () => tab.get(`${base}/devices`).then((r) => r.json.data.find((d) => d.id === approved.deviceId));
  assert.deepEqual([(await listed()).online, (await listed()).activeJobs], [false, 0]);
  const beat = await request(svc.port, 'POST', `${base}/devices/${approved.deviceId}/heartbeat`, {
    headers: bearer(approved.deviceToken),
    json: { activeJobs: 2 },
  });
  assert.equal(beat.status, 200);
  const device = await listed();
  assert.deepEqual([device.name, device.online, device.activeJobs], ['dana-laptop', true, 2]);
});

test('pairing endpoints refuse what they should', async () => {
  const cases = [
    { name: 'unknown code lookup', send: () => tab.get(`${base}/pairings/ZZZZ-ZZZZ`), status: 404 },
    { name: 'unknown code approval', send: () => tab.post(`${base}/pairings/ZZZZ-ZZZZ/approve`), status: 404 },
    { name: 'lookup while signed out', send: () => request(svc.port, 'GET', `${base}/pairings/ZZZZ-ZZZZ`), status: 401 },
    { name: 'pairing without a device name', send: () => request(svc.port, 'POST', `${base}/pairings`, { json: {} }), status: 400 },
    {
      name: 'heartbeat with a pairing secret instead of a device token',
      send: async () => {
        const pairing = await createPairing();
        return request(svc.port, 'POST', `${base}/devices/dev_x/heartbeat`, { headers: bearer(pairing.secret) });
      },
      status: 401,
    },
  ];
  for (const { name, send, status } of cases) {
    assert.equal((await send()).status, status, name);
  }
});

test('too many pairings in a minute answer 429', async () => {
  const limited = await startService({ pairingLimitPerMinute: 2 });
  try {
    const statuses = [];
    for (let i = 0; i < 3; i += 1) {
      statuses.push((await request(limited.port, 'POST', `${base}/pairings`, { json: { deviceName: 'x' } })).status);
    }
    assert.deepEqual(statuses, [201, 201, 429]);
  } finally {
    await limited.close();
  }
});

test('a permission request is listed for the user, answered once, and its answer reaches the bridge', async () => {
  const { deviceToken } = await pairedDevice('build-box');
  const raised = await request(svc.port, 'POST', `${base}/permissions`, {
    headers: bearer(deviceToken),
    json: { kind: 'execute', agentName: 'Coding agent', title: 'Run npm test', detail: 'npm test --workspaces' },
  });
  assert.equal(raised.status, 201);
  const { requestId } = raised.json.data;

  const listed = (await tab.get(`${base}/permissions`)).json.data.find((r) => r.requestId === requestId);
  assert.deepEqual(
    { kind: listed.kind, agentName: listed.agentName, deviceName: listed.deviceName, title: listed.title, detail: listed.detail },
    { kind: 'execute', agentName: 'Coding agent', deviceName: 'build-box', title: 'Run npm test', detail: 'npm test --workspaces' },
  );

  assert.equal((await tab.post(`${base}/permissions/${requestId}`, { allow: 'yes' })).status, 400);
  assert.equal((await tab.post(`${base}/permissions/${requestId}`, { allow: true, always: true })).status, 200);
  assert.equal((await tab.post(`${base}/permissions/${requestId}`, { allow: false })).status, 409);
  assert.ok(!(await tab.get(`${base}/permissions`)).json.data.some((r) => r.requestId === requestId));

  const seen = await request(svc.port, 'GET', `${base}/permissions/${requestId}`, { headers: bearer(deviceToken) });
  assert.equal(seen.json.data.status, 'allowed');
  assert.equal(seen.json.data.always, true);
});

test('an agent run is accepted once a device is online, and is announced on the project stream', async () => {
  const { deviceId } = await pairedDevice('runner');
  const before = svc.service.hub.latestSeq('prj_field');
  const run = await tab.post('/api/v1/projects/prj_field/agent-runs', { prompt: 'Write the PRD' });
  assert.equal(run.status, 202);
  assert.equal(run.json.data.status, 'QUEUED');

  const stream = await openEventStream(svc.port, `/api/v1/projects/prj_field/events/stream?after=${before}`, {
    cookie: tab.jar.header(),
  });
  try {
    await stream.next();
    const queued = await stream.next();
    assert.equal(queued.event, 'run.queued');
    assert.equal(JSON.parse(queued.data).correlationId, run.json.data.id);
  } finally {
    stream.close();
  }

  const removed = await tab.del(`${base}/devices/${deviceId}`);
  assert.equal(removed.status, 204);
  assert.ok(!(await tab.get(`${base}/devices`)).json.data.some((d) => d.id === deviceId));
});
