// Team activity: a run of several agents on a project's stream, started on demand or on a timer, and the
// finished answers kept as the project's conversation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { teamRunScript } from '../lib/activity.js';
import { client, openEventStream, startService } from '../test_support/helpers.js';

const streamPath = (id) => `/api/v1/projects/${id}/events/stream`;

// Reads events of the stream (skipping comments) until `type` has been seen `count` times.
async function readUntil(stream, type, count = 1) {
  const events = [];
  let seen = 0;
  while (seen < count) {
    const event = await stream.next(5000);
    if (event.comment || event.event === 'ready') continue;
    const data = JSON.parse(event.data);
    events.push(data);
    if (data.type === type) seen += 1;
  }
  return events;
}

test('a team run is a well-formed sequence of agent turns', () => {
  const script = teamRunScript('run_abc123', 'conv_p', 3);
  const types = script.map(([type]) => type);
  assert.deepEqual(types.slice(0, 2), ['run.queued', 'run.started']);
  assert.equal(types.at(-1), 'run.completed');
  assert.equal(types.filter((type) => type === 'agent.started').length, 3);
  assert.equal(types.filter((type) => type === 'agent.completed').length, 3);
  // Each turn streams its answer before completing it, and every event names the run.
  const roles = new Set();
  let open = null;
  for (const [type, role, payload] of script) {
    assert.equal(payload.runId, 'run_abc123');
    if (type === 'agent.started') {
      assert.equal(open, null, 'a turn started before the previous one completed');
      open = role;
      roles.add(role);
    } else if (type === 'agent.completed') {
      assert.equal(role, open);
      open = null;
    } else if (type === 'message.delta') {
      assert.equal(payload.conversationId, 'conv_p');
    }
  }
  assert.equal(roles.size, 3, 'three different agents take the three turns');
  for (const [type, , payload] of script.filter(([type]) => type === 'message.completed')) {
    const streamed = script
      .filter(([t, , p]) => t === 'message.delta' && p.runId === payload.runId)
      .map(([, , p]) => p.delta);
    assert.ok(streamed.join('').includes(payload.message.content), `${type} carries the streamed text`);
  }
});

test('a run started on demand plays on the project stream and its answers can be read back', async () => {
  const { port, close } = await startService();
  try {
    const tab = client(port);
    await tab.signIn();
    const stream = await openEventStream(port, streamPath('prj_checkout'), { cookie: tab.jar.header() });
    await stream.next();
    const started = await tab.post('/dev/projects/prj_checkout/activity', { turns: 2, paceMs: 0 });
    assert.equal(started.status, 202);
    const { runId } = started.json.data;

    const events = await readUntil(stream, 'run.completed');
    stream.close();
    assert.ok(events.every((event) => event.correlationId === runId && event.aggregate.id === runId));
    const text = events
      .filter((event) => event.type === 'message.delta')
      .map((event) => event.payload.delta)
      .join('');
    const completed = events.filter((event) => event.type === 'message.completed').map((event) => event.payload.message);
    assert.equal(completed.length, 2);
    assert.equal(text, completed.map((message) => message.content).join(''));

    const conversations = await tab.get('/api/v1/projects/prj_checkout/conversations');
    assert.deepEqual(conversations.json.data.map((c) => c.id), ['conv_prj_checkout']);
    const messages = await tab.get('/api/v1/projects/prj_checkout/conversations/conv_prj_checkout/messages');
    assert.deepEqual(
      messages.json.data.map((message) => message.content),
      completed.map((message) => message.content),
    );
  } finally {
    await close();
  }
});

test('runs on a timer go to the demo projects in turn', async () => {
  const { port, close } = await startService({ activityIntervalMs: 30, activityPaceMs: 0 });
  try {
    const tab = client(port);
    await tab.signIn();
    const stream = await openEventStream(port, streamPath('prj_field'), { cookie: tab.jar.header() });
    await stream.next();
    const events = await readUntil(stream, 'agent.started', 2);
    stream.close();
    assert.ok(events.some((event) => event.type === 'agent.plan' && Array.isArray(event.payload.steps)));
  } finally {
    await close();
  }
});

test('activity requests are checked', async () => {
  const { port, close } = await startService();
  try {
    const tab = client(port);
    const cases = [
      { path: '/dev/projects/prj_nope/activity', body: {}, status: 404 },
      { path: '/dev/projects/prj_docs/activity', body: { turns: 0 }, status: 400 },
      { path: '/dev/projects/prj_docs/activity', body: { turns: 2, paceMs: -1 }, status: 400 },
      { path: '/dev/projects/prj_docs/activity', body: { turns: 1, paceMs: 0 }, status: 202 },
    ];
    for (const { path, body, status } of cases) {
      assert.equal((await tab.post(path, body)).status, status, `${path} ${JSON.stringify(body)}`);
    }
    assert.equal((await tab.get('/api/v1/projects/prj_docs/conversations')).status, 401);
    await tab.signIn();
    assert.equal((await tab.get('/api/v1/projects/prj_other/conversations')).status, 403);
    assert.equal((await tab.get('/api/v1/projects/prj_docs/conversations/conv_prj_field/messages')).status, 404);
  } finally {
    await close();
  }
});
