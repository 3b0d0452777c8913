// Builds the development service: state, routes and the HTTP server around them.
import http from 'node:http';
import { Router } from './router.js';
import { registerUpdateFeedRoutes } from './update_feed.js';
import { HttpError, notFound, parseTarget, sendError } from './http.js';
import { Auth, registerAuthRoutes } from './auth.js';
import { DesktopSignIn, registerDesktopSignInRoutes } from './desktop_sign_in.js';
import { registerProjectRoutes } from './projects.js';
import { EventHub, registerEventRoutes } from './events.js';
import { Bridge, registerBridgeRoutes } from './bridge.js';
import { JobBoard, registerBridgeJobRoutes } from './bridge_jobs.js';
import { RequestLog, isRequestLogPath } from './request_log.js';
import { TeamActivity, registerActivityRoutes } from './activity.js';
import { HandOffs, registerHandOffRoutes } from './hand_offs.js';
import { registerDevControlRoutes } from './dev_controls.js';
import { registerRelayProbeRoutes } from './relay_probes.js';
import { projects, kDemoEmail, kDemoPassword } from './demo_data.js';

export const defaults = {
  accessTtlSeconds: 300,
  refreshTtlSeconds: 30 * 24 * 60 * 60,
  codeTtlSeconds: 60,
  eventIntervalMs: 5000,
  // Pause between team runs started on a timer (0: only on demand) and between the events of a run.
  activityIntervalMs: 0,
  activityPaceMs: 600,
  // Where desktop sign-in answers say the stand-in provider page is; null: this service's own origin.
  providerOrigin: null,
  keepAliveMs: 15000,
  pairingTtlSeconds: 10 * 60,
  deviceOnlineSeconds: 30,
  pairingLimitPerMinute: 30,
  // Where request lines go; null keeps them in memory only.
  logOut: process.stdout,
};

export function createService(overrides = {}) {
  const options = { ...defaults, ...overrides };
  const auth = new Auth({
    accessTtlMs: options.accessTtlSeconds * 1000,
    refreshTtlMs: options.refreshTtlSeconds * 1000,
  });
  const desktopSignIn = new DesktopSignIn({ codeTtlMs: options.codeTtlSeconds * 1000 });
  const hub = new EventHub({
    projectIds: projects.map((project) => project.id),
    eventIntervalMs: options.eventIntervalMs,
    keepAliveMs: options.keepAliveMs,
  });
  const bridge = new Bridge({
    pairingTtlMs: options.pairingTtlSeconds * 1000,
    deviceOnlineMs: options.deviceOnlineSeconds * 1000,
    pairingLimitPerMinute: options.pairingLimitPerMinute,
  });
  const jobs = new JobBoard({ hub });
  const activity = new TeamActivity({
    hub,
    projectIds: projects.filter((project) => project.organizationId === 'org_demo').map((project) => project.id),
    intervalMs: options.activityIntervalMs,
    paceMs: options.activityPaceMs,
  });
  const requestLog = new RequestLog({ out: options.logOut });

  const router = new Router();
  // Development endpoints live under "/dev" and, so that they can be reached through the desktop app's
  // relay (which only forwards "/api"), under "/api/dev" as well.
  const addDev = (method, path, handler) => {
    router.add(method, `/dev${path}`, handler);
    router.add(method, `/api/dev${path}`, handler);
  };
  const handOffs = new HandOffs();
  const context = {
    auth,
    desktopSignIn,
    hub,
    bridge,
    jobs,
    activity,
    handOffs,
    requestLog,
    addDev,
    providerOrigin: options.providerOrigin,
  };
  registerAuthRoutes(router, context);
  registerDesktopSignInRoutes(router, context);
  registerProjectRoutes(router, context);
  registerEventRoutes(router, context);
  registerBridgeRoutes(router, context);
  registerBridgeJobRoutes(router, context);
  registerActivityRoutes(router, context);
  registerHandOffRoutes(router, context);
  registerUpdateFeedRoutes(router, { updateFeedDir: options.updateFeedDir });
  registerDevControlRoutes(context);
  registerRelayProbeRoutes(context);
  router.add('GET', '/', ({ res }) => {
    const text = `Orvane development service\nDemo account: ${kDemoEmail} / ${kDemoPassword}\nSee devservice/README.md for the endpoints.\n`;
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  });

  const server = http.createServer((req, res) => handle(req, res));
  // Longer than the usual client pool idle time, so that a pooled connection is not closed under a request.
  server.keepAliveTimeout = 65000;

  async function handle(req, res) {
    const started = Date.now();
    const { pathname, search, query } = parseTarget(req.url);
    const entry = isRequestLogPath(pathname) ? null : requestLog.record(req);
    if (entry) {
      res.on('close', () => {
        entry.status = res.headersSent ? res.statusCode : null;
        entry.durationMs = Date.now() - started;
      });
    }
    try {
      const match = router.match(req.method, pathname);
      if (!match) throw notFound('This page or resource doesn’t exist.');
      if (match.allowed) {
        throw new HttpError(405, 'METHOD_NOT_ALLOWED', `${req.method} is not allowed here.`, {
          Allow: match.allowed.join(', '),
        });
      }
      await match.handler({ req, res, params: match.params, query, pathname, search });
      if (entry && res.headersSent) entry.status = res.statusCode;
    } catch (caught) {
      let error = caught;
      if (!(error instanceof HttpError)) {
        process.stderr.write(`devservice: ${req.method} ${req.url} failed: ${error?.stack ?? error}\n`);
        error = new HttpError(500, 'INTERNAL', 'Something went wrong on our side. Please try again.');
      }
      if (res.headersSent) {
        res.destroy();
      } else {
        sendError(res, error);
      }
    }
  }

  return {
    server,
    auth,
    hub,
    bridge,
    jobs,
    activity,
    requestLog,
    listen(port = 0, host = '127.0.0.1') {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          hub.start();
          activity.start();
          resolve(server.address().port);
        });
      });
    },
    close() {
      activity.close();
      hub.close();
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}
