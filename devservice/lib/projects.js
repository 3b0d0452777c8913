// Projects of the signed-in user's organisation, plus the two demo endpoints whose errors the web client
// handles in its own way: a Pro-only feature and an agent run that needs a connected agent.
import { randomBytes } from 'node:crypto';
import { HttpError, forbidden, notFound, readJson, sendData } from './http.js';
import { projects } from './demo_data.js';

export function findProject(id) {
  return projects.find((project) => project.id === id) ?? null;
}

// Unknown projects answer 404; projects of another organisation answer 403.
export function accessibleProject(user, id) {
  const project = findProject(id);
  if (!project) throw notFound('This project doesn’t exist.');
  if (project.organizationId !== user.organization.id) throw forbidden('You don’t have access to this project.');
  return project;
}

export function registerProjectRoutes(router, { auth, bridge, hub, jobs }) {
  router.add('GET', '/api/v1/projects', ({ req, res }) => {
    const user = auth.requireUser(req);
    const own = projects
      .filter((project) => project.organizationId === user.organization.id)
      .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt));
    sendData(res, 200, own, { total: own.length, page: 1, pageSize: 50 });
  });

  router.add('GET', '/api/v1/projects/:id', ({ req, res, params }) => {
    const user = auth.requireUser(req);
    sendData(res, 200, accessibleProject(user, params.id));
  });

  router.add('POST', '/api/v1/projects/:id/agent-runs', async ({ req, res, params }) => {
    const user = auth.requireUser(req);
    const project = accessibleProject(user, params.id);
    const body = await readJson(req);
    const device = bridge.devicesFor(user.organization.id).find((entry) => entry.online);
    if (!device) {
      throw new HttpError(
        503,
        'AGENT_OFFLINE',
        'Your agent is offline. Start Orvane on your computer, then try again.',
      );
    }
    const run = {
      id: `run_${randomBytes(6).toString('hex')}`,
      projectId: project.id,
      deviceId: device.id,
      prompt: typeof body.prompt === 'string' ? body.prompt : null,
      status: 'QUEUED',
      createdAt: new Date().toISOString(),
    };
    hub.publish(project.id, {
      type: 'run.queued',
      correlationId: run.id,
      aggregate: { type: 'run', id: run.id },
      actor: { role: 'ORCHESTRATOR' },
      payload: { runId: run.id, deviceId: device.id },
    });
    // The online device takes the run as a job and runs it with its agent.
    if (run.prompt) jobs?.create({ project, deviceId: device.id, prompt: run.prompt, runId: run.id });
    sendData(res, 202, run);
  });

  router.add('GET', '/api/v1/billing/pro-feature', ({ req, res }) => {
    const user = auth.requireUser(req);
    if (user.organization.plan !== 'pro') {
      throw new HttpError(402, 'PRO_REQUIRED', 'This feature is part of the Pro plan.');
    }
    sendData(res, 200, { enabled: true });
  });
}
