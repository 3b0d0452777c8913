import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, client, request, openEventStream } from '../test_support/helpers.js';

let svc;
let tab;
before(async () => {
  svc = await startService();
  tab = client(svc.port);
  await tab.signIn();
});
after(() => svc.close());

const streamPath = (id, query = '') => `/api/v1/projects/${id}/events/stream${query}`;
const push = (id, event) => request(svc.port, 'POST', `/dev/projects/${id}/events`, { json: event });

test('projects come in the data envelope, newest first, own organisation only', async () => {
  const response = await tab.get('/api/v1/projects');
  assert.equal(response.status, 200);
  const { data, meta } = response.json;
  assert.ok(data.length >= 3);
  assert.equal(meta.total, data.length);
  assert.ok(data.every((project) => project.organizationId === 'org_demo'));
  const updated = data.map((project) => project.updatedAt);
  assert.deepEqual(updated, [...updated].sort().reverse());

  const one = await tab.get(`/api/v1/projects/${data[0].id}`);
  assert.deepEqual(one.json, { data: data[0], meta: {} });
});

test('project and demo endpoints answer their errors in the service shape', async () => {
  const cases = [
    { name: 'unknown project', method: 'GET', path: '/api/v1/projects/prj_missing', status: 404, code: 'NOT_FOUND' },
    { name: 'other organisation', method: 'GET', path: '/api/v1/projects/prj_other', status: 403, code: 'FORBIDDEN' },
    { name: 'Pro-only feature', method: 'GET', path: '/api/v1/billing/pro-feature', status: 402, code: 'PRO_REQUIRED' },
    { name: 'run without an agent', method: 'POST', path: '/api/v1/projects/prj_field/agent-runs', status: 503, code: 'AGENT_OFFLINE' },
    { name: 'unknown API path', method: 'GET', path: '/api/v1/nothing-here', status: 404, code: 'NOT_FOUND' },
    { name: 'wrong method', method: 'PUT', path: '/api/v1/projects', status: 405, code: 'METHOD_NOT_ALLOWED' },
    { name: 'bad escape in a path parameter', method: 'GET', path: '/api/v1/projects/%E0%A4%A', status: 400, code: 'VALIDATION_ERROR' },
  ];
  for (const { name, method, path, status, code } of cases) {
    const response = await request(svc.port, method, path, { headers: { cookie: tab.jar.header() } });
    assert.equal(response.status, status, name);
    assert.equal(response.json.error.code, code, name);
    assert.ok(response.json.error.message.length > 0, name);
  }
  const wrongMethod = await request(svc.port, 'PUT', '/api/v1/projects');
  assert.equal(wrongMethod.headers.allow, 'GET, HEAD');
});

test('signed-out calls to projects and their streams answer 401', async () => {
  for (const path of ['/api/v1/projects', '/api/v1/projects/prj_field', streamPath('prj_field')]) {
    const response = await request(svc.port, 'GET', path);
    assert.equal(response.status, 401, path);
    assert.equal(response.json.error.code, 'UNAUTHENTICATED', path);
  }
});

test('a stream opens with ready carrying the latest seq, then delivers pushed events live', async () => {
  const latest = (await push('prj_checkout', { type: 'project.updated' })).json.data.seq;
  const stream = await openEventStream(svc.port, streamPath('prj_checkout'), { cookie: tab.jar.header() });
  try {
    assert.equal(stream.status, 200);
    assert.equal(stream.headers['content-type'], 'text/event-stream; charset=utf-8');
    assert.equal(stream.headers['cache-control'], 'no-cache');
    const ready = await stream.next();
    assert.equal(ready.event, 'ready');
    assert.deepEqual(JSON.parse(ready.data), { seq: latest });

    const pushed = await push('prj_checkout', {
      type: 'agent.started',
      correlationId: 'run_1',
      aggregate: { type: 'run', id: 'run_1' },
      actor: { role: 'PRODUCT_MANAGER' },
      payload: { node: 'draft_prd' },
    });
    assert.equal(pushed.status, 201);
    const live = await stream.next();
    assert.equal(live.event, 'agent.started');
    assert.equal(live.id, String(latest + 1));
    const data = JSON.parse(live.data);
    assert.equal(data.seq, latest + 1);
    assert.equal(data.type, 'agent.started');
    assert.equal(data.correlationId, 'run_1');
    assert.deepEqual(data.aggregate, { type: 'run', id: 'run_1' });
    assert.deepEqual(data.actor, { role: 'PRODUCT_MANAGER' });
    assert.deepEqual(data.payload, { node: 'draft_prd' });
    assert.ok(!Number.isNaN(Date.parse(data.createdAt)));
  } finally {
    stream.close();
  }
});

test('after and Last-Event-ID resume with exactly the missed events, then go on live', async () => {
  // Each case numbers three fresh events [a, b, c] and resumes from a point among them.
  const cases = [
    { name: 'after', resume: ([a]) => ({ query: `?after=${a}` }), replayed: ([, b, c]) => [b, c] },
    { name: 'Last-Event-ID', resume: ([, b]) => ({ lastEventId: b }), replayed: ([, , c]) => [c] },
    { name: 'the later of the two', resume: ([a, b]) => ({ query: `?after=${a}`, lastEventId: b }), replayed: ([, , c]) => [c] },
    { name: 'after the latest', resume: ([, , c]) => ({ query: `?after=${c}` }), replayed: () => [] },
  ];
  for (const { name, resume, replayed } of cases) {
    const seqs = [];
    for (const type of ['story.created', 'story.updated', 'comment.created']) {
      seqs.push((await push('prj_docs', { type })).json.data.seq);
    }
    const { query = '', lastEventId } = resume(seqs);
    const headers = { cookie: tab.jar.header() };
    if (lastEventId !== undefined) headers['last-event-id'] = String(lastEventId);
    const stream = await openEventStream(svc.port, streamPath('prj_docs', query), headers);
    try {
      assert.deepEqual(JSON.parse((await stream.next()).data), { seq: seqs[2] }, name);
      const expected = replayed(seqs);
      const received = [];
      for (let i = 0; i < expected.length; i += 1) received.push(Number((await stream.next()).id));
      assert.deepEqual(received, expected, name);
      const liveSeq = (await push('prj_docs', { type: 'epic.updated' })).json.data.seq;
      assert.equal(Number((await stream.next()).id), liveSeq, name);
    } finally {
      stream.close();
    }
  }
});

test('stream and push refuse bad input', async () => {
  const badAfter = await request(svc.port, 'GET', streamPath('prj_docs', '?after=-1'), { headers: { cookie: tab.jar.header() } });
  assert.equal(badAfter.status, 400);
  assert.equal(badAfter.json.error.code, 'VALIDATION_ERROR');
  const cases = [
    { name: 'no type', id: 'prj_docs', body: {}, status: 400 },
    { name: 'type with a line break', id: 'prj_docs', body: { type: 'a\nb' }, status: 400 },
    { name: 'unknown project', id: 'prj_missing', body: { type: 'project.updated' }, status: 404 },
  ];
  for (const { name, id, body, status } of cases) {
    assert.equal((await push(id, body)).status, status, name);
  }
});

test('raw data is sent as is, for clients that must survive a broken event', async () => {
  const stream = await openEventStream(svc.port, streamPath('prj_launch'), { cookie: tab.jar.header() });
  try {
    await stream.next();
    await push('prj_launch', { type: 'agent.progress', rawData: '{not json' });
    const event = await stream.next();
    assert.equal(event.event, 'agent.progress');
    assert.equal(event.data, '{not json');
  } finally {
    stream.close();
  }
});

test('the demo generator plays runs and keep-alive comments flow', async () => {
  const demo = await startService({ eventIntervalMs: 20, keepAliveMs: 30 });
  try {
    const demoTab = client(demo.port);
    await demoTab.signIn();
    const stream = await openEventStream(demo.port, streamPath('prj_field'), { cookie: demoTab.jar.header() });
    const seen = new Set();
    let comments = 0;
    let lastSeq = JSON.parse((await stream.next()).data).seq;
    while (!seen.has('run.completed') || comments === 0) {
      const event = await stream.next();
      if (event.comment) {
        comments += 1;
        continue;
      }
      assert.equal(Number(event.id), lastSeq + 1);
      lastSeq += 1;
      seen.add(event.event);
    }
    stream.close();
    for (const type of ['run.started', 'agent.started', 'agent.progress', 'message.delta', 'message.completed']) {
      assert.ok(seen.has(type), type);
    }
  } finally {
    await demo.close();
  }
});

test('closing streams ends them so that clients reconnect', async () => {
  const stream = await openEventStream(svc.port, streamPath('prj_field'), { cookie: tab.jar.header() });
  await stream.next();
  const closed = await request(svc.port, 'POST', '/dev/streams/close?project=prj_field');
  assert.equal(closed.json.data.closed, 1);
  await stream.ended;
});
