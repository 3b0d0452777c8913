// Sign-in with an outside provider from the desktop app, and the stand-in provider page.
//
// The desktop app starts the flow with a PKCE challenge and its loopback port; the user approves on the
// provider page in the system browser, which is sent back to the app's "/oauth/desktop" page with a
// one-time code; the app's web view then trades the code and the PKCE verifier for a session.
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import {
  HttpError,
  badRequest,
  readBody,
  readJson,
  requestOrigin,
  sendData,
} from './http.js';
import { demoUser } from './demo_data.js';

export const providers = [
  { id: 'github', name: 'GitHub' },
  { id: 'google', name: 'Google' },
];

const kStateTtlMs = 10 * 60 * 1000;
const kChallengePattern = /^[A-Za-z0-9_-]{43}$/;
const kVerifierPattern = /^[A-Za-z0-9._~-]{43,128}$/;
const kDefaultNext = '/dashboard';

export function pkceChallenge(verifier) {
  return createHash('sha256').update(verifier, 'ascii').digest('base64url');
}

export class DesktopSignIn {
  #codeTtlMs;
  #pending = new Map(); // state → {provider, next, challenge, port, expiresAt}
  #codes = new Map(); // code → {userId, challenge, next, expiresAt}

  constructor({ codeTtlMs }) {
    this.#codeTtlMs = codeTtlMs;
  }

  start({ provider, next, challenge, port }) {
    const state = randomBytes(16).toString('base64url');
    this.#pending.set(state, { provider, next, challenge, port, expiresAt: Date.now() + kStateTtlMs });
    return state;
  }

  pendingFor(state) {
    const pending = state ? this.#pending.get(state) : undefined;
    return pending && pending.expiresAt > Date.now() ? pending : null;
  }

  // Ends the provider step: the state is spent either way, and an approval yields a one-time code.
  decide(state, approved) {
    const pending = this.pendingFor(state);
    if (!pending) return null;
    this.#pending.delete(state);
    const callback = new URL(`http://127.0.0.1:${pending.port}/oauth/desktop`);
    if (approved) {
      const code = randomBytes(32).toString('base64url');
      this.#codes.set(code, {
        userId: demoUser.id,
        challenge: pending.challenge,
        next: pending.next,
        expiresAt: Date.now() + this.#codeTtlMs,
      });
      callback.searchParams.set('code', code);
    } else {
      callback.searchParams.set('error', 'access_denied');
    }
    callback.searchParams.set('state', state);
    return callback.href;
  }

  // A code is spent by its first exchange attempt, right or wrong, so it cannot be guessed at.
  exchange(code, verifier) {
    const grant = this.#codes.get(code);
    this.#codes.delete(code);
    if (!grant || grant.expiresAt <= Date.now()) {
      throw new HttpError(400, 'INVALID_CODE', 'This sign-in code has expired or was already used.');
    }
    const expected = Buffer.from(grant.challenge);
    const actual = Buffer.from(pkceChallenge(verifier));
    if (expected.length !== actual.length || !timingSafeEqual(expected, actual)) {
      throw new HttpError(400, 'INVALID_VERIFIER', 'This sign-in was started from another window.');
    }
    return grant;
  }
}

// Only same-site paths are accepted as the place to land after sign-in.
function safeNext(next) {
  if (typeof next !== 'string' || next.length > 2048) return kDefaultNext;
  if (!next.startsWith('/') || next.startsWith('//') || next.includes('\\')) return kDefaultNext;
  return next;
}

// `providerOrigin`, when set, is where the answer of `start` says the provider page is (an https origin, say, so
// that a desktop app hands the page to the system browser as it would a real provider's); the page itself is
// always served here.
export function registerDesktopSignInRoutes(router, { auth, desktopSignIn, addDev, providerOrigin = null }) {
  router.add('GET', '/api/v1/auth/oauth/providers', ({ res }) => {
    sendData(res, 200, providers, { count: providers.length });
  });

  router.add('POST', '/api/v1/auth/oauth/desktop/start', async ({ req, res }) => {
    const body = await readJson(req);
    const provider = providers.find((entry) => entry.id === body.provider);
    if (!provider) throw badRequest('provider must be one of: ' + providers.map((p) => p.id).join(', ') + '.');
    if (typeof body.challenge !== 'string' || !kChallengePattern.test(body.challenge)) {
      throw badRequest('challenge must be the base64url SHA-256 of the verifier (43 characters).');
    }
    if (body.challengeMethod !== undefined && body.challengeMethod !== 'S256') {
      throw badRequest('challengeMethod must be S256.');
    }
    if (!Number.isInteger(body.port) || body.port < 1 || body.port > 65535) {
      throw badRequest('port must be a port number.');
    }
    const state = desktopSignIn.start({
      provider: provider.id,
      next: safeNext(body.next),
      challenge: body.challenge,
      port: body.port,
    });
    const url = new URL('/dev/oauth/authorize', providerOrigin ?? requestOrigin(req));
    url.searchParams.set('provider', provider.id);
    url.searchParams.set('state', state);
    sendData(res, 200, { url: url.href });
  });

  router.add('POST', '/api/v1/auth/oauth/desktop/exchange', async ({ req, res }) => {
    const body = await readJson(req);
    if (typeof body.code !== 'string' || body.code === '') throw badRequest('code is required.');
    if (typeof body.verifier !== 'string' || !kVerifierPattern.test(body.verifier)) {
      throw badRequest('verifier must be 43 to 128 characters of letters, digits and "-._~".');
    }
    const grant = desktopSignIn.exchange(body.code, body.verifier);
    const cookies = auth.signIn(req, grant.userId);
    sendData(res, 200, { next: grant.next, user: auth.userById(grant.userId) }, {}, { 'Set-Cookie': cookies });
  });

  // The stand-in provider page. "auto=1" (or "approve") and "auto=deny" skip the page for tests.
  addDev('GET', '/oauth/authorize', ({ res, query }) => {
    const state = query.get('state');
    const pending = desktopSignIn.pendingFor(state);
    if (!pending) return sendPage(res, 400, expiredPage());
    const auto = query.get('auto');
    if (auto === '1' || auto === 'approve') return redirect(res, desktopSignIn.decide(state, true));
    if (auto === 'deny') return redirect(res, desktopSignIn.decide(state, false));
    sendPage(res, 200, approvalPage(pending, state));
  });

  addDev('POST', '/oauth/authorize', async ({ req, res }) => {
    const form = new URLSearchParams((await readBody(req)).toString('utf8'));
    const location = desktopSignIn.decide(form.get('state'), form.get('decision') === 'approve');
    if (!location) return sendPage(res, 400, expiredPage());
    redirect(res, location);
  });
}

function redirect(res, location) {
  res.writeHead(302, { Location: location, 'Cache-Control': 'no-store' });
  res.end();
}

function sendPage(res, status, html) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cache-Control': 'no-store',
    'Content-Length': Buffer.byteLength(html),
  });
  res.end(html);
}

const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

const pageStyle =
  'font-family:system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#1d1b17';

function approvalPage(pending, state) {
  const provider = providers.find((entry) => entry.id === pending.provider);
  return `<!doctype html><meta charset=utf-8><title>Sign in with ${escapeHtml(provider.name)}</title>
<body style="${pageStyle}"><form method=post action="/dev/oauth/authorize" style="text-align:center;max-width:28rem">
<h1 style="font-weight:500">Sign in to Orvane with ${escapeHtml(provider.name)}</h1>
<p>Development provider. You will be signed in as ${escapeHtml(demoUser.name)} (${escapeHtml(demoUser.email)}),
then sent back to the Orvane app on port ${escapeHtml(pending.port)}.</p>
<input type=hidden name=state value="${escapeHtml(state)}">
<button name=decision value=approve>Approve</button> <button name=decision value=deny>Deny</button>
</form>`;
}

function expiredPage() {
  return `<!doctype html><meta charset=utf-8><title>Sign-in link expired</title>
<body style="${pageStyle}"><p>This sign-in link has expired or was already used. Start again from the Orvane app.</p>`;
}
