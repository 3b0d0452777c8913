// The service side of the agent bridge: pairing a computer with an account, the organisation's devices and
// the permission requests an agent raises while it works.
//
// Bridge side (no cookies; the bridge holds secrets handed out by the service):
//   1. POST pairings → a user code and a secret; the bridge shows the code and polls the status with the
//      secret as a bearer token.
//   2. The user approves the code in the web client; the status then carries the device id and token.
//   3. The bridge sends heartbeats with the device token; a device is online while they keep coming.
//   4. The bridge raises permission requests and polls each for the user's answer.
import { randomBytes, randomInt } from 'node:crypto';
import {
  HttpError,
  badRequest,
  bearerToken,
  conflict,
  notFound,
  readJson,
  requireString,
  sendData,
  sendEmpty,
  unauthenticated,
} from './http.js';

// Letters and digits that cannot be mistaken for one another when read aloud or typed.
const kCodeAlphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const kPollIntervalMs = 2000;
const kRateWindowMs = 60 * 1000;

export function normalizeUserCode(text) {
  const cleaned = String(text).toUpperCase().replace(/[^A-Z0-9]/g, '');
  return cleaned.length === 8 ? `${cleaned.slice(0, 4)}-${cleaned.slice(4)}` : cleaned;
}

const newSecret = (prefix) => `${prefix}_${randomBytes(24).toString('base64url')}`;
const newId = (prefix) => `${prefix}_${randomBytes(6).toString('hex')}`;

export class Bridge {
  #pairings = new Map(); // user code → pairing
  #devices = new Map(); // device id → device
  #permissions = new Map(); // request id → permission request
  #pairingTtlMs;
  #deviceOnlineMs;
  #pairingLimit;
  #recentPairings = []; // creation times within the rate window
  #rateLimited = false; // development switch: every new pairing answers 429
  #pairingDelayMs = 0; // development switch: how long a new pairing takes to be answered

  constructor({ pairingTtlMs, deviceOnlineMs, pairingLimitPerMinute }) {
    this.#pairingTtlMs = pairingTtlMs;
    this.#deviceOnlineMs = deviceOnlineMs;
    this.#pairingLimit = pairingLimitPerMinute;
  }

  setRateLimited(on) {
    this.#rateLimited = on;
  }

  setPairingDelay(ms) {
    this.#pairingDelayMs = ms;
  }

  get pairingDelayMs() {
    return this.#pairingDelayMs;
  }

  createPairing({ deviceName, agent }) {
    const now = Date.now();
    this.#recentPairings = this.#recentPairings.filter((time) => time > now - kRateWindowMs);
    if (this.#rateLimited || this.#recentPairings.length >= this.#pairingLimit) {
      throw new HttpError(429, 'RATE_LIMITED', 'Too Many Requests: too many pairing attempts.', {
        'Retry-After': String(Math.ceil(kRateWindowMs / 1000)),
      });
    }
    this.#recentPairings.push(now);
    let userCode;
    do {
      const chars = Array.from({ length: 8 }, () => kCodeAlphabet[randomInt(kCodeAlphabet.length)]).join('');
      userCode = normalizeUserCode(chars);
    } while (this.#pairings.has(userCode));
    const pairing = {
      id: newId('pair'),
      userCode,
      secret: newSecret('pairsec'),
      deviceName,
      agent,
      status: 'pending',
      deviceId: null,
      createdAt: new Date(now).toISOString(),
      expiresAt: now + this.#pairingTtlMs,
    };
    this.#pairings.set(userCode, pairing);
    return pairing;
  }

  // A pending pairing past its lifetime reads as expired; an approved one stays approved.
  pairing(code) {
    const pairing = this.#pairings.get(normalizeUserCode(code));
    if (!pairing) return null;
    if (pairing.status === 'pending' && pairing.expiresAt <= Date.now()) pairing.status = 'expired';
    return pairing;
  }

  approve(code, user) {
    const pairing = this.pairing(code);
    if (!pairing || pairing.status === 'expired') throw notFound('This code doesn’t exist or has expired.');
    if (pairing.status === 'approved' || pairing.status === 'claimed') {
      throw conflict('PAIRING_ALREADY_USED', 'This code was already used.');
    }
    const device = {
      id: newId('dev'),
      name: pairing.deviceName,
      agent: pairing.agent,
      organizationId: user.organization.id,
      token: newSecret('devtok'),
      lastSeenAt: null,
      activeJobs: 0,
      createdAt: new Date().toISOString(),
    };
    this.#devices.set(device.id, device);
    pairing.status = 'approved';
    pairing.deviceId = device.id;
    return device;
  }

  // Hands the device credentials of an approved pairing to the bridge that holds its secret, once; the
  // pairing is used up afterwards, so a leaked secret cannot fetch the token again.
  exchange(code, secret) {
    const pairing = this.pairing(code);
    if (!pairing || pairing.secret !== secret) throw unauthenticated('The pairing secret is missing or wrong.');
    if (pairing.status === 'claimed') throw conflict('PAIRING_ALREADY_USED', 'This pairing was already exchanged.');
    if (pairing.status !== 'approved') throw conflict('PAIRING_NOT_APPROVED', 'This pairing hasn’t been approved yet.');
    const device = this.deviceForId(pairing.deviceId);
    if (!device) throw notFound('This device doesn’t exist.');
    pairing.status = 'claimed';
    return { deviceId: device.id, deviceToken: device.token, deviceName: device.name };
  }

  deviceForId(id) {
    return this.#devices.get(id) ?? null;
  }

  deviceForRequest(req) {
    const token = bearerToken(req);
    const device = token && [...this.#devices.values()].find((entry) => entry.token === token);
    if (!device) throw unauthenticated('This device isn’t paired. Pair it again.');
    return device;
  }

  heartbeat(device, activeJobs) {
    device.lastSeenAt = Date.now();
    device.activeJobs = activeJobs;
  }

  devicesFor(organizationId) {
    return [...this.#devices.values()]
      .filter((device) => device.organizationId === organizationId)
      .map((device) => this.#publicDevice(device));
  }

  removeDevice(organizationId, id) {
    const device = this.#devices.get(id);
    if (!device || device.organizationId !== organizationId) throw notFound('This device doesn’t exist.');
    this.#devices.delete(id);
  }

  createPermission(device, { kind, agentName, title, detail, jobId = null }) {
    const request = {
      requestId: newId('perm'),
      deviceId: device.id,
      jobId,
      organizationId: device.organizationId,
      kind,
      agentName,
      deviceName: device.name,
      title,
      detail,
      status: 'pending',
      always: false,
      createdAt: new Date().toISOString(),
      answeredAt: null,
    };
    this.#permissions.set(request.requestId, request);
    return request;
  }

  permission(requestId) {
    return this.#permissions.get(requestId) ?? null;
  }

  pendingPermissionsFor(organizationId) {
    return [...this.#permissions.values()]
      .filter((request) => request.organizationId === organizationId && request.status === 'pending')
      .map(publicPermission);
  }

  answerPermission(organizationId, requestId, allow, always) {
    const request = this.#permissions.get(requestId);
    if (!request || request.organizationId !== organizationId) throw notFound('This request doesn’t exist.');
    if (request.status !== 'pending') throw conflict('ALREADY_ANSWERED', 'This request was already answered.');
    request.status = allow ? 'allowed' : 'denied';
    request.always = allow && always;
    request.answeredAt = new Date().toISOString();
    return request;
  }

  #publicDevice(device) {
    const online = device.lastSeenAt !== null && Date.now() - device.lastSeenAt < this.#deviceOnlineMs;
    return {
      id: device.id,
      name: device.name,
      agent: device.agent,
      online,
      activeJobs: online ? device.activeJobs : 0,
      lastSeenAt: device.lastSeenAt === null ? null : new Date(device.lastSeenAt).toISOString(),
      createdAt: device.createdAt,
    };
  }
}

function publicPairing(pairing) {
  return {
    userCode: pairing.userCode,
    deviceName: pairing.deviceName,
    agent: pairing.agent,
    status: pairing.status,
    deviceId: pairing.deviceId,
    expiresAt: new Date(pairing.expiresAt).toISOString(),
  };
}

function publicPermission(request) {
  const { organizationId: _organizationId, ...rest } = request;
  return rest;
}

function optionalString(body, field, maxLength = 4000) {
  const value = body[field];
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string' || value.length > maxLength) throw badRequest(`${field} must be text.`);
  return value;
}

export function registerBridgeRoutes(router, { auth, bridge, jobs }) {
  const base = '/api/v1/agent-bridge';

  // Bridge side.
  router.add('POST', `${base}/pairings`, async ({ req, res }) => {
    const body = await readJson(req);
    if (bridge.pairingDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, bridge.pairingDelayMs));
    const pairing = bridge.createPairing({
      deviceName: requireString(body, 'deviceName', { maxLength: 200 }),
      agent: optionalString(body, 'agent', 100),
    });
    sendData(res, 201, {
      pairingId: pairing.id,
      userCode: pairing.userCode,
      secret: pairing.secret,
      expiresAt: new Date(pairing.expiresAt).toISOString(),
      pollIntervalMs: kPollIntervalMs,
      verificationPath: `/connect-agent?code=${pairing.userCode}`,
    });
  });

  router.add('GET', `${base}/pairings/:code/status`, ({ req, res, params }) => {
    const pairing = bridge.pairing(params.code);
    if (!pairing) throw notFound('This code doesn’t exist.');
    if (bearerToken(req) !== pairing.secret) throw unauthenticated('The pairing secret is missing or wrong.');
    const status = { status: pairing.status, deviceId: pairing.deviceId, deviceToken: null };
    if (pairing.status === 'approved') status.deviceToken = bridge.deviceForId(pairing.deviceId)?.token ?? null;
    sendData(res, 200, status);
  });

  router.add('POST', `${base}/pairings/:code/exchange`, ({ req, res, params }) => {
    sendData(res, 200, bridge.exchange(params.code, bearerToken(req)));
  });

  router.add('POST', `${base}/devices/:id/heartbeat`, async ({ req, res, params }) => {
    const device = bridge.deviceForRequest(req);
    if (device.id !== params.id) throw unauthenticated('The device token belongs to another device.');
    const body = await readJson(req);
    const activeJobs = body.activeJobs ?? 0;
    if (!Number.isInteger(activeJobs) || activeJobs < 0) throw badRequest('activeJobs must be a count.');
    bridge.heartbeat(device, activeJobs);
    sendData(res, 200, { id: device.id, online: true });
  });

  router.add('POST', `${base}/permissions`, async ({ req, res }) => {
    const device = bridge.deviceForRequest(req);
    const body = await readJson(req);
    const request = bridge.createPermission(device, {
      kind: requireString(body, 'kind', { maxLength: 50 }),
      agentName: optionalString(body, 'agentName', 200),
      title: requireString(body, 'title', { maxLength: 500 }),
      detail: optionalString(body, 'detail'),
      jobId: optionalString(body, 'jobId', 100),
    });
    const job = request.jobId && jobs?.job(request.jobId);
    if (job && job.deviceId === device.id) jobs.announcePermission(job, request);
    sendData(res, 201, publicPermission(request));
  });

  // Read by the bridge (device token) waiting for the answer, or by the web client (session).
  router.add('GET', `${base}/permissions/:requestId`, ({ req, res, params }) => {
    const request = bridge.permission(params.requestId);
    const allowed = bearerToken(req)
      ? bridge.deviceForRequest(req).id === request?.deviceId
      : auth.requireUser(req).organization.id === request?.organizationId;
    if (!request || !allowed) throw notFound('This request doesn’t exist.');
    sendData(res, 200, publicPermission(request));
  });

  // Web client side.
  router.add('GET', `${base}/devices`, ({ req, res }) => {
    const user = auth.requireUser(req);
    const devices = bridge.devicesFor(user.organization.id);
    sendData(res, 200, devices, { count: devices.length });
  });

  router.add('DELETE', `${base}/devices/:id`, ({ req, res, params }) => {
    const user = auth.requireUser(req);
    bridge.removeDevice(user.organization.id, params.id);
    sendEmpty(res, 204);
  });

  router.add('GET', `${base}/pairings/:code`, ({ req, res, params }) => {
    auth.requireUser(req);
    const pairing = bridge.pairing(params.code);
    if (!pairing || pairing.status === 'expired') throw notFound('This code doesn’t exist or has expired.');
    sendData(res, 200, publicPairing(pairing));
  });

  router.add('POST', `${base}/pairings/:code/approve`, ({ req, res, params }) => {
    const user = auth.requireUser(req);
    bridge.approve(params.code, user);
    sendData(res, 200, publicPairing(bridge.pairing(params.code)));
  });

  router.add('GET', `${base}/permissions`, ({ req, res }) => {
    const user = auth.requireUser(req);
    const requests = bridge.pendingPermissionsFor(user.organization.id);
    sendData(res, 200, requests, { count: requests.length });
  });

  router.add('POST', `${base}/permissions/:requestId`, async ({ req, res, params }) => {
    const user = auth.requireUser(req);
    const body = await readJson(req);
    if (typeof body.allow !== 'boolean') throw badRequest('allow must be true or false.');
    if (body.always !== undefined && typeof body.always !== 'boolean') throw badRequest('always must be true or false.');
    const request = bridge.answerPermission(user.organization.id, params.requestId, body.allow, body.always === true);
    sendData(res, 200, publicPermission(request));
  });
}
