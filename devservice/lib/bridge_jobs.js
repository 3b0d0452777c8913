// Work handed to paired computers: a job is created for a project (by the web client's agent run, or through
// the development endpoint), taken by an online device of the project's organisation, fed with the agent's
// output while it runs, and finished. Everything a job does appears on the project's event stream, so the
// project's activity shows the local agent working.
import { randomBytes } from 'node:crypto';
import { badRequest, conflict, notFound, readJson, sendData, sendEmpty } from './http.js';
import { accessibleProject, findProject } from './projects.js';
import { demoUser } from './demo_data.js';

const kOutputLimit = 256 * 1024; // output kept per job; the stream still sees every piece
const kRole = 'LOCAL_AGENT';

const newId = (prefix) => `${prefix}_${randomBytes(6).toString('hex')}`;

export class JobBoard {
  #jobs = new Map(); // job id → job, in creation order
  #hub;

  constructor({ hub }) {
    this.#hub = hub;
  }

  create({ project, deviceId = null, prompt, cwd = null, runId = null }) {
    const job = {
      id: runId ?? newId('run'),
      projectId: project.id,
      organizationId: project.organizationId,
      deviceId,
      prompt,
      cwd,
      status: 'QUEUED',
      output: '',
      exitCode: null,
      error: null,
      createdAt: new Date().toISOString(),
      startedAt: null,
      finishedAt: null,
    };
    this.#jobs.set(job.id, job);
    if (!runId) this.#publish(job, 'run.queued', { role: 'ORCHESTRATOR' }, { runId: job.id, deviceId });
    return job;
  }

  job(id) {
    return this.#jobs.get(id) ?? null;
  }

  // The oldest queued job this device may run: one addressed to it, or to no device in its organisation.
  take(device) {
    for (const job of this.#jobs.values()) {
      if (job.status !== 'QUEUED' || job.organizationId !== device.organizationId) continue;
      if (job.deviceId !== null && job.deviceId !== device.id) continue;
      job.status = 'RUNNING';
      job.deviceId = device.id;
      job.startedAt = new Date().toISOString();
      this.#publish(job, 'run.started', { role: 'ORCHESTRATOR' }, { runId: job.id, deviceId: device.id });
      this.#publish(job, 'agent.started', { role: kRole }, { runId: job.id, role: kRole, node: 'local_agent' });
      return job;
    }
    return null;
  }

  appendOutput(job, text) {
    if (job.status !== 'RUNNING') throw conflict('JOB_NOT_RUNNING', 'This job isn’t running.');
    job.output = (job.output + text).slice(-kOutputLimit);
    this.#publish(job, 'message.delta', { role: kRole }, {
      runId: job.id,
      conversationId: `conv_${job.projectId}`,
      role: kRole,
      delta: text,
    });
  }

  finish(job, { succeeded, exitCode, error }) {
    if (job.status !== 'RUNNING') throw conflict('JOB_NOT_RUNNING', 'This job isn’t running.');
    job.status = succeeded ? 'COMPLETED' : 'FAILED';
    job.exitCode = exitCode;
    job.error = error;
    job.finishedAt = new Date().toISOString();
    const conversationId = `conv_${job.projectId}`;
    this.#publish(job, 'message.completed', { role: kRole }, {
      runId: job.id,
      conversationId,
      message: { id: `msg_${job.id}`, conversationId, role: kRole, content: job.output },
    });
    this.#publish(job, 'agent.completed', { role: kRole }, { runId: job.id, role: kRole });
    this.#publish(job, succeeded ? 'run.completed' : 'run.failed', { role: 'ORCHESTRATOR' }, {
      runId: job.id,
      ...(succeeded ? {} : { error: error ?? `The agent ended with status ${exitCode}.` }),
    });
  }

  // A device that disappears mid-job leaves it failed rather than running forever.
  failJobsOf(deviceId, reason) {
    for (const job of this.#jobs.values()) {
      if (job.deviceId === deviceId && job.status === 'RUNNING') this.finish(job, { succeeded: false, exitCode: null, error: reason });
    }
  }

  // The agent asks for permission: the request shows on the project's stream too.
  announcePermission(job, request) {
    this.#publish(job, 'agent.permission', { role: kRole }, {
      runId: job.id,
      requestId: request.requestId,
      kind: request.kind,
      title: request.title,
    });
  }

  #publish(job, type, actor, payload) {
    this.#hub.publish(job.projectId, {
      type,
      correlationId: job.id,
      aggregate: { type: 'run', id: job.id },
      actor,
      payload,
    });
  }
}

export function publicJob(job) {
  const { organizationId: _organizationId, ...rest } = job;
  return rest;
}

function jobText(body, field, { required = false, maxLength = 100000 } = {}) {
  const value = body[field];
  if (value === undefined || value === null) {
    if (required) throw badRequest(`${field} is required.`);
    return null;
  }
  if (typeof value !== 'string' || value.length > maxLength) throw badRequest(`${field} must be text.`);
  return value;
}

export function registerBridgeJobRoutes(router, { auth, bridge, jobs, addDev }) {
  const base = '/api/v1/agent-bridge';

  // The device running the job, or 404 for any other caller.
  const ownJob = (req, id) => {
    const device = bridge.deviceForRequest(req);
    const job = jobs.job(id);
    if (!job || job.deviceId !== device.id) throw notFound('This job doesn’t exist.');
    return job;
  };

  router.add('POST', `${base}/devices/:id/jobs/take`, ({ req, res, params }) => {
    const device = bridge.deviceForRequest(req);
    if (device.id !== params.id) throw notFound('This device doesn’t exist.');
    bridge.heartbeat(device, device.activeJobs);
    const job = jobs.take(device);
    if (!job) return sendEmpty(res, 204);
    sendData(res, 200, publicJob(job));
  });

  router.add('POST', `${base}/jobs/:id/output`, async ({ req, res, params }) => {
    const job = ownJob(req, params.id);
    const body = await readJson(req);
    jobs.appendOutput(job, jobText(body, 'text', { required: true }));
    sendEmpty(res, 204);
  });

  router.add('POST', `${base}/jobs/:id/finish`, async ({ req, res, params }) => {
    const job = ownJob(req, params.id);
    const body = await readJson(req);
    if (typeof body.succeeded !== 'boolean') throw badRequest('succeeded must be true or false.');
    const exitCode = Number.isInteger(body.exitCode) ? body.exitCode : null;
    jobs.finish(job, { succeeded: body.succeeded, exitCode, error: jobText(body, 'error', { maxLength: 4000 }) });
    sendData(res, 200, publicJob(job));
  });

  // The web client (session) creates and reads jobs.
  router.add('POST', '/api/v1/projects/:id/agent-jobs', async ({ req, res, params }) => {
    const user = auth.requireUser(req);
    const project = accessibleProject(user, params.id);
    const body = await readJson(req);
    const job = jobs.create({ project, prompt: jobText(body, 'prompt', { required: true }), cwd: jobText(body, 'cwd', { maxLength: 4096 }) });
    sendData(res, 201, publicJob(job));
  });

  router.add('GET', `${base}/jobs/:id`, ({ req, res, params }) => {
    const user = auth.requireUser(req);
    const job = jobs.job(params.id);
    if (!job || job.organizationId !== user.organization.id) throw notFound('This job doesn’t exist.');
    sendData(res, 200, publicJob(job));
  });

  // Development: create a job without a session, read it, and make pairing answer 429.
  addDev('POST', '/projects/:id/jobs', async ({ req, res, params }) => {
    const project = findProject(params.id);
    if (!project) throw notFound('This project doesn’t exist.');
    const body = await readJson(req);
    const job = jobs.create({ project, prompt: jobText(body, 'prompt', { required: true }), cwd: jobText(body, 'cwd', { maxLength: 4096 }) });
    sendData(res, 201, publicJob(job));
  });

  addDev('GET', '/jobs/:id', ({ res, params }) => {
    const job = jobs.job(params.id);
    if (!job) throw notFound('This job doesn’t exist.');
    sendData(res, 200, publicJob(job));
  });

  addDev('POST', '/bridge/rate-limit', async ({ req, res }) => {
    const body = await readJson(req);
    if (typeof body.on !== 'boolean') throw badRequest('on must be true or false.');
    bridge.setRateLimited(body.on);
    sendData(res, 200, { rateLimited: body.on });
  });

  // Development: hold every new pairing's answer, so that a client's state before the code shows can be seen.
  addDev('POST', '/bridge/pairing-delay', async ({ req, res }) => {
    const body = await readJson(req);
    if (!Number.isInteger(body.ms) || body.ms < 0 || body.ms > 60_000) throw badRequest('ms must be 0 to 60000.');
    bridge.setPairingDelay(body.ms);
    sendData(res, 200, { pairingDelayMs: body.ms });
  });

  // Development: approve a pairing code as the demo user would from the web client.
  addDev('POST', '/pairings/:code/approve', ({ res, params }) => {
    const device = bridge.approve(params.code, demoUser);
    sendData(res, 200, { deviceId: device.id });
  });
}
