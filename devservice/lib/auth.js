// Sign-in, sessions and their cookies.
//
// Two sessions per sign-in: a short-lived access session, carried in a host-only cookie sent on every path,
// and a long-lived refresh session, carried in a cookie scoped to the auth paths that renews the access
// session. Both cookie names carry the secure prefixes, so a plain-http origin only works through the
// desktop relay's renaming.
import { randomBytes } from 'node:crypto';
import { serializeCookie, parseCookies } from './cookies.js';
import {
  HttpError,
  readJson,
  requestHostName,
  sendData,
  sendEmpty,
  unauthenticated,
  badRequest,
} from './http.js';
import { users } from './demo_data.js';

export const kAccessCookie = '__Host-orvane_session';
export const kRefreshCookie = '__Secure-orvane_refresh';
export const kRefreshCookiePath = '/api/v1/auth';

const newToken = () => randomBytes(24).toString('base64url');

export class Auth {
  #accessTtlMs;
  #refreshTtlMs;
  #access = new Map(); // token → {userId, expiresAt}
  #refresh = new Map(); // token → {userId, expiresAt}

  constructor({ accessTtlMs, refreshTtlMs }) {
    this.#accessTtlMs = accessTtlMs;
    this.#refreshTtlMs = refreshTtlMs;
  }

  findUserByCredentials(email, password) {
    const wanted = email.trim().toLowerCase();
    const record = users.find((user) => user.email === wanted);
    return record && record.password === password ? publicUser(record) : null;
  }

  userById(id) {
    const record = users.find((user) => user.id === id);
    return record ? publicUser(record) : null;
  }

  // Starts both sessions for a user and returns the Set-Cookie values that carry them.
  signIn(req, userId) {
    this.#prune();
    const now = Date.now();
    const access = newToken();
    const refresh = newToken();
    this.#access.set(access, { userId, expiresAt: now + this.#accessTtlMs });
    this.#refresh.set(refresh, { userId, expiresAt: now + this.#refreshTtlMs });
    return [this.#accessCookie(access), this.#refreshCookie(req, refresh, this.#refreshTtlMs)];
  }

  // Issues a new access session from the refresh cookie. The refresh session keeps its token and its expiry.
  refresh(req) {
    const token = parseCookies(req.headers.cookie).get(kRefreshCookie);
    const session = token && this.#refresh.get(token);
    if (!session || session.expiresAt <= Date.now()) {
      throw unauthenticated('Your session has expired. Please sign in again.');
    }
    const access = newToken();
    this.#access.set(access, { userId: session.userId, expiresAt: Date.now() + this.#accessTtlMs });
    const remainingMs = session.expiresAt - Date.now();
    return {
      user: this.userById(session.userId),
      cookies: [this.#accessCookie(access), this.#refreshCookie(req, token, remainingMs)],
    };
  }

  signOut(req) {
    const cookies = parseCookies(req.headers.cookie);
    this.#access.delete(cookies.get(kAccessCookie));
    this.#refresh.delete(cookies.get(kRefreshCookie));
    return [
      serializeCookie(kAccessCookie, '', { ...accessAttributes, maxAge: 0 }),
      serializeCookie(kRefreshCookie, '', { ...refreshAttributes(req), maxAge: 0 }),
    ];
  }

  // The signed-in user of a request, or null when the access cookie is missing, unknown or expired.
  userFor(req) {
    const session = this.#accessSession(req);
    return session && session.expiresAt > Date.now() ? this.userById(session.userId) : null;
  }

  requireUser(req) {
    const session = this.#accessSession(req);
    if (!session) throw unauthenticated();
    if (session.expiresAt <= Date.now()) throw unauthenticated('Your session has expired.');
    return this.userById(session.userId);
  }

  sessionExpiresAt(req) {
    const session = this.#accessSession(req);
    return session ? new Date(session.expiresAt).toISOString() : null;
  }

  // Development control: every access session ends now; refresh sessions too when asked.
  expireSessions({ refresh = false } = {}) {
    for (const session of this.#access.values()) session.expiresAt = 0;
    if (refresh) for (const session of this.#refresh.values()) session.expiresAt = 0;
    return { access: this.#access.size, refresh: refresh ? this.#refresh.size : 0 };
  }

  #accessSession(req) {
    const token = parseCookies(req.headers.cookie).get(kAccessCookie);
    return token ? this.#access.get(token) ?? null : null;
  }

  // The access cookie has no Max-Age: the browser keeps sending it and the service answers 401 once the
  // session behind it has expired, which is what sends the web client through its silent refresh.
  #accessCookie(token) {
    return serializeCookie(kAccessCookie, token, accessAttributes);
  }

  #refreshCookie(req, token, lifetimeMs) {
    return serializeCookie(kRefreshCookie, token, {
      ...refreshAttributes(req),
      maxAge: Math.max(0, Math.floor(lifetimeMs / 1000)),
    });
  }

  #prune() {
    const now = Date.now();
    for (const [token, session] of this.#access) if (session.expiresAt <= now) this.#access.delete(token);
    for (const [token, session] of this.#refresh) if (session.expiresAt <= now) this.#refresh.delete(token);
  }
}

const accessAttributes = { path: '/', secure: true, httpOnly: true, sameSite: 'None' };

function refreshAttributes(req) {
  return {
    path: kRefreshCookiePath,
    domain: requestHostName(req),
    secure: true,
    httpOnly: true,
    sameSite: 'None',
  };
}

function publicUser({ password: _password, ...user }) {
  return structuredClone(user);
}

export function registerAuthRoutes(router, { auth }) {
  router.add('POST', '/api/v1/auth/login', async ({ req, res }) => {
    const body = await readJson(req);
    if (typeof body.email !== 'string' || body.email.trim() === '') throw badRequest('email is required.');
    if (typeof body.password !== 'string' || body.password === '') throw badRequest('password is required.');
    const user = auth.findUserByCredentials(body.email, body.password);
    if (!user) throw new HttpError(401, 'INVALID_CREDENTIALS', 'Invalid email or password.');
    const cookies = auth.signIn(req, user.id);
    sendData(res, 200, user, {}, { 'Set-Cookie': cookies });
  });

  router.add('POST', '/api/v1/auth/logout', ({ req, res }) => {
    sendEmpty(res, 204, { 'Set-Cookie': auth.signOut(req) });
  });

  router.add('GET', '/api/v1/auth/me', ({ req, res }) => {
    const user = auth.requireUser(req);
    sendData(res, 200, user, { sessionExpiresAt: auth.sessionExpiresAt(req) });
  });

  router.add('POST', '/api/v1/auth/refresh', ({ req, res }) => {
    const { user, cookies } = auth.refresh(req);
    sendData(res, 200, user, {}, { 'Set-Cookie': cookies });
  });
}
