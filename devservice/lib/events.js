// The live activity stream of each project: a numbered event log per project, Server-Sent Events
// subscribers, a demo generator that plays a short agent run over and over, and keep-alive comments.
import { HttpError, badRequest, readJson, sendData } from './http.js';
import { accessibleProject, findProject } from './projects.js';

const kEventTypePattern = /^[A-Za-z0-9_.:-]{1,100}$/;

export class EventHub {
  #channels = new Map(); // project id → {seq, events, subscribers, demo}
  #capacity;
  #eventIntervalMs;
  #keepAliveMs;
  #timers = [];
  #observers = [];

  constructor({ projectIds, eventIntervalMs, keepAliveMs, capacity = 1000 }) {
    this.#capacity = capacity;
    this.#eventIntervalMs = eventIntervalMs;
    this.#keepAliveMs = keepAliveMs;
    projectIds.forEach((id, index) => {
      this.#channels.set(id, { seq: 0, events: [], subscribers: new Set(), demo: { run: index, step: 0 } });
      this.publish(id, { type: 'project.created', aggregate: { type: 'project', id }, payload: { projectId: id } });
      this.publish(id, { type: 'phase.changed', aggregate: { type: 'project', id }, payload: { projectId: id } });
    });
  }

  start() {
    if (this.#eventIntervalMs > 0) this.#every(this.#eventIntervalMs, () => this.#demoTick());
    if (this.#keepAliveMs > 0) this.#every(this.#keepAliveMs, () => this.#broadcastAll(': keep-alive\n\n'));
  }

  close() {
    for (const timer of this.#timers) clearInterval(timer);
    this.#timers = [];
    this.closeStreams();
  }

  // Calls `listener(projectId, event)` after every published event, for parts of the service that keep
  // what the stream says.
  observe(listener) {
    this.#observers.push(listener);
  }

  latestSeq(projectId) {
    return this.#channel(projectId).seq;
  }

  // Numbers and stores an event, then sends it to every open stream of the project. `rawData`, when
  // given, is sent as the data lines in place of the event's JSON, for testing how clients treat bad data.
  publish(projectId, { type, correlationId = null, aggregate = null, actor = null, payload = {}, createdAt, rawData }) {
    const channel = this.#channel(projectId);
    channel.seq += 1;
    const event = {
      type,
      seq: channel.seq,
      projectId,
      correlationId,
      aggregate: aggregate ?? { type: 'project', id: projectId },
      actor: actor ?? { role: null },
      payload,
      createdAt: createdAt ?? new Date().toISOString(),
    };
    const record = { event, text: formatEvent(event, rawData) };
    channel.events.push(record);
    if (channel.events.length > this.#capacity) channel.events.shift();
    for (const subscriber of channel.subscribers) subscriber.write(record.text);
    for (const observer of this.#observers) observer(projectId, event);
    return event;
  }

  // Opens a stream on `res`: the "ready" event with the latest seq, the stored events after `after` (when
  // given), then live events until either side closes it. Replay and subscription happen in one turn of
  // the event loop, so no event can fall between them.
  attach(projectId, res, after) {
    const channel = this.#channel(projectId);
    res.write(`event: ready\ndata: ${JSON.stringify({ seq: channel.seq })}\n\n`);
    if (after !== null) {
      for (const record of channel.events) if (record.event.seq > after) res.write(record.text);
    }
    const subscriber = { write: (text) => res.write(text), end: () => res.end() };
    channel.subscribers.add(subscriber);
    res.on('close', () => channel.subscribers.delete(subscriber));
  }

  // Ends open streams (of one project, or all), as a service restart or a load balancer would.
  closeStreams(projectId) {
    let closed = 0;
    for (const [id, channel] of this.#channels) {
      if (projectId !== undefined && id !== projectId) continue;
      for (const subscriber of channel.subscribers) {
        subscriber.end();
        closed += 1;
      }
      channel.subscribers.clear();
    }
    return closed;
  }

  #channel(projectId) {
    const channel = this.#channels.get(projectId);
    if (!channel) throw new Error(`no event channel for ${projectId}`);
    return channel;
  }

  #every(ms, fn) {
    const timer = setInterval(fn, ms);
    timer.unref();
    this.#timers.push(timer);
  }

  #broadcastAll(text) {
    for (const channel of this.#channels.values()) for (const subscriber of channel.subscribers) subscriber.write(text);
  }

  #demoTick() {
    for (const [projectId, channel] of this.#channels) {
      const script = demoRun(projectId, channel.demo.run);
      this.publish(projectId, script[channel.demo.step]);
      channel.demo.step += 1;
      if (channel.demo.step === script.length) channel.demo = { run: channel.demo.run + 1, step: 0 };
    }
  }
}

function formatEvent(event, rawData) {
  const data = rawData ?? JSON.stringify(event);
  const lines = data.split(/\r\n|\r|\n/).map((line) => `data: ${line}\n`).join('');
  return `id: ${event.seq}\nevent: ${event.type}\n${lines}\n`;
}

const kDemoAgents = [
  {
    role: 'PRODUCT_MANAGER',
    node: 'draft_prd',
    steps: ['Read the product context', 'Draft the PRD', 'Check it with the reviewer'],
    tool: 'Reading the product context',
    answer: 'The first draft of the PRD is ready for your review.',
  },
  {
    role: 'ARCHITECT',
    node: 'design_architecture',
    steps: ['Read the PRD', 'Sketch the services', 'Write the decision record'],
    tool: 'Reading the PRD',
    answer: 'I propose two services behind one gateway; the decision record explains why.',
  },
  {
    role: 'DEVELOPER',
    node: 'build_attempt',
    steps: ['Check out the branch', 'Write the change', 'Run the checks'],
    tool: 'Running the test suite',
    answer: 'The change is written and all checks pass.',
  },
  {
    role: 'QA',
    node: 'qa_review',
    steps: ['Read the change', 'Try the edge cases', 'Report'],
    tool: 'Trying the edge cases',
    answer: 'Reviewed: no blocking issues, two small suggestions left as comments.',
  },
];

// One demo run: the events an agent produces from queueing to completion, with its answer streamed in
// three pieces.
function demoRun(projectId, number) {
  const agent = kDemoAgents[number % kDemoAgents.length];
  const runId = `run_${projectId}_${number + 1}`;
  const conversationId = `conv_${projectId}`;
  const base = { correlationId: runId, aggregate: { type: 'run', id: runId }, actor: { role: agent.role } };
  const words = agent.answer.split(' ');
  const third = Math.ceil(words.length / 3);
  const pieces = [0, 1, 2].map((i) => words.slice(i * third, (i + 1) * third).join(' ') + (i < 2 ? ' ' : ''));
  const messageId = `msg_${runId}`;
  return [
    { ...base, type: 'run.queued', actor: { role: 'ORCHESTRATOR' }, payload: { runId } },
    { ...base, type: 'run.started', actor: { role: 'ORCHESTRATOR' }, payload: { runId } },
    { ...base, type: 'agent.started', payload: { runId, role: agent.role, node: agent.node } },
    { ...base, type: 'agent.plan', payload: { runId, role: agent.role, steps: agent.steps, currentStep: 0 } },
    { ...base, type: 'agent.progress', payload: { runId, role: agent.role, kind: 'tool', title: agent.tool, status: null } },
    { ...base, type: 'agent.progress', payload: { runId, role: agent.role, kind: 'tool', title: agent.tool, status: 'done' } },
    { ...base, type: 'agent.step', payload: { runId, role: agent.role, currentStep: 1 } },
    ...pieces.map((delta) => ({
      ...base,
      type: 'message.delta',
      payload: { runId, conversationId, role: agent.role, delta },
    })),
    {
      ...base,
      type: 'message.completed',
      payload: {
        runId,
        conversationId,
        message: { id: messageId, conversationId, role: agent.role, content: agent.answer },
      },
    },
    { ...base, type: 'agent.completed', payload: { runId, role: agent.role } },
    { ...base, type: 'run.completed', actor: { role: 'ORCHESTRATOR' }, payload: { runId } },
  ];
}

// The point to resume after: the "after" query parameter, or the Last-Event-ID a browser sends when it
// reconnects by itself, whichever is later.
function resumePoint(afterParam, lastEventId) {
  let after = null;
  if (afterParam !== null) {
    if (!/^\d{1,15}$/.test(afterParam)) throw badRequest('after must be a sequence number.');
    after = Number(afterParam);
  }
  if (typeof lastEventId === 'string' && /^\d{1,15}$/.test(lastEventId.trim())) {
    after = Math.max(after ?? 0, Number(lastEventId.trim()));
  }
  return after;
}

export function registerEventRoutes(router, { auth, hub, addDev }) {
  router.add('GET', '/api/v1/projects/:id/events/stream', ({ req, res, params, query }) => {
    const user = auth.requireUser(req);
    const project = accessibleProject(user, params.id);
    const after = resumePoint(query.get('after'), req.headers['last-event-id']);
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-cache',
      'X-Accel-Buffering': 'no',
    });
    hub.attach(project.id, res, after);
  });

  addDev('POST', '/projects/:id/events', async ({ req, res, params }) => {
    const project = findProject(params.id);
    if (!project) throw new HttpError(404, 'NOT_FOUND', 'This project doesn’t exist.');
    const body = await readJson(req);
    if (typeof body.type !== 'string' || !kEventTypePattern.test(body.type)) {
      throw badRequest('type must be an event type such as "agent.started".');
    }
    if (body.rawData !== undefined && typeof body.rawData !== 'string') throw badRequest('rawData must be text.');
    const event = hub.publish(project.id, {
      type: body.type,
      correlationId: typeof body.correlationId === 'string' ? body.correlationId : null,
      aggregate: isObject(body.aggregate) ? body.aggregate : null,
      actor: isObject(body.actor) ? body.actor : null,
      payload: isObject(body.payload) ? body.payload : {},
      createdAt: typeof body.createdAt === 'string' ? body.createdAt : undefined,
      rawData: body.rawData,
    });
    sendData(res, 201, event);
  });

  addDev('POST', '/streams/close', ({ res, query }) => {
    const projectId = query.get('project') ?? undefined;
    if (projectId !== undefined && !findProject(projectId)) throw new HttpError(404, 'NOT_FOUND', 'No such project.');
    sendData(res, 200, { closed: hub.closeStreams(projectId) });
  });
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
