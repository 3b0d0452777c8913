// Stand-ins for the outside flows the web client hands to the system browser: checkout, the GitHub app
// installation and the model providers. Each start answers the address of a small page here; its "Continue" and
// "Cancel" buttons send the browser back to the desktop app's loopback server, as the real flows do.
import { randomBytes } from 'node:crypto';
import { HttpError, badRequest, readJson, requestOrigin, sendData } from './http.js';
import { pkceChallenge } from './desktop_sign_in.js';

const kTtlMs = 10 * 60 * 1000;
const kChallengePattern = /^[A-Za-z0-9_-]{43}$/;
const kVerifierPattern = /^[A-Za-z0-9._~-]{43,128}$/;
const kPagePattern = /^\/[A-Za-z0-9/_-]{0,100}$/;

const newToken = (bytes = 24) => randomBytes(bytes).toString('base64url');

function port(value) {
  if (!Number.isInteger(value) || value < 1 || value > 65535) throw badRequest('desktopPort must be a port number.');
  return value;
}

// Where the browser comes back to, on the app's loopback server.
const appReturn = (desktopPort, target, params) =>
  `http://127.0.0.1:${desktopPort}/return/${target}${params.size > 0 ? `?${params}` : ''}`;

export class HandOffs {
  #flows = new Map(); // token → {title, text, success, cancel, expiresAt}
  #openRouterCodes = new Map(); // code → {challenge, organizationId, expiresAt}
  connections = new Map(); // organisation id → Set of connected provider names

  // Remembers a flow; answers the token of its page.
  open({ title, text, success, cancel }) {
    const token = newToken();
    this.#flows.set(token, { title, text, success, cancel, expiresAt: Date.now() + kTtlMs });
    return token;
  }

  flow(token) {
    const flow = this.#flows.get(token);
    return flow && flow.expiresAt > Date.now() ? flow : null;
  }

  finish(token) {
    this.#flows.delete(token);
  }

  openRouterCode(challenge, organizationId) {
    const code = newToken(32);
    this.#openRouterCodes.set(code, { challenge, organizationId, expiresAt: Date.now() + kTtlMs });
    return code;
  }

  // A code is spent by its first exchange, right verifier or not.
  redeemOpenRouter(code, verifier, organizationId) {
    const entry = this.#openRouterCodes.get(code);
    this.#openRouterCodes.delete(code);
    if (!entry || entry.expiresAt <= Date.now() || entry.organizationId !== organizationId) {
      throw new HttpError(400, 'INVALID_CODE', 'This connection code is not valid any more. Please try again.');
    }
    if (pkceChallenge(verifier) !== entry.challenge) {
      throw new HttpError(400, 'INVALID_VERIFIER', 'This connection was started somewhere else. Please try again.');
    }
    const names = this.connections.get(organizationId) ?? new Set();
    names.add('openrouter');
    this.connections.set(organizationId, names);
  }
}

const escape = (text) =>
  text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function page(token, flow) {
  return `<!doctype html><meta charset=utf-8><title>${escape(flow.title)}</title>
<body style="font-family:system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0">
<form method=post action="/dev/hand-off" style="text-align:center;max-width:28rem">
<h1 style="font-weight:500">${escape(flow.title)}</h1><p>${escape(flow.text)}</p>
<input type=hidden name=token value="${escape(token)}">
<button name=choice value=continue>Continue</button> <button name=choice value=cancel>Cancel</button>
</form>`;
}

export function registerHandOffRoutes(router, { auth, handOffs, addDev }) {
  const start = (req, flow) => new URL(`/dev/hand-off?token=${handOffs.open(flow)}`, requestOrigin(req)).href;

  router.add('POST', '/api/v1/billing/checkout', async ({ req, res }) => {
    auth.requireUser(req);
    const body = await readJson(req);
    if (body.plan !== 'pro') throw badRequest('plan must be "pro".');
    if (body.returnTo !== 'billing' && body.returnTo !== 'onboarding') throw badRequest('returnTo must be billing or onboarding.');
    const desktopPort = port(body.desktopPort);
    const payment = `pay_${randomBytes(6).toString('hex')}`;
    const url = start(req, {
      title: 'Checkout: Orvane Pro',
      text: 'Development checkout. Nothing is charged.',
      success: appReturn(desktopPort, body.returnTo, new URLSearchParams({ checkout: 'success', payment, provider: 'whop' })),
      cancel: appReturn(desktopPort, body.returnTo, new URLSearchParams({ checkout: 'cancel' })),
    });
    sendData(res, 200, { url });
  });

  router.add('POST', '/api/v1/integrations/github/installations', async ({ req, res }) => {
    auth.requireUser(req);
    const body = await readJson(req);
    const desktopPort = port(body.desktopPort);
    if (body.returnTo !== undefined && (typeof body.returnTo !== 'string' || !kPagePattern.test(body.returnTo))) {
      throw badRequest('returnTo must be a page of the web client.');
    }
    const back = (github) => {
      const params = new URLSearchParams({ github });
      if (body.returnTo) params.set('page', body.returnTo);
      return appReturn(desktopPort, 'github', params);
    };
    sendData(res, 200, {
      url: start(req, {
        title: 'Install the Orvane GitHub app',
        text: 'Development installation. No repository is touched.',
        success: back('connected'),
        cancel: back('error'),
      }),
    });
  });

  router.add('POST', '/api/v1/model-providers/chatgpt/start', async ({ req, res }) => {
    auth.requireUser(req);
    const body = await readJson(req);
    if (body.desktop !== true || typeof body.page !== 'string') throw badRequest('page and desktop are required.');
    // The key page knows no way back to the app; it ends with a page saying so.
    sendData(res, 200, {
      url: start(req, {
        title: 'Use your ChatGPT key',
        text: 'Development key page. No key is stored.',
        success: null,
        cancel: null,
      }),
    });
  });

  router.add('POST', '/api/v1/model-providers/openrouter/start', async ({ req, res }) => {
    const user = auth.requireUser(req);
    const body = await readJson(req);
    if (typeof body.codeChallenge !== 'string' || !kChallengePattern.test(body.codeChallenge)) {
      throw badRequest('codeChallenge must be the base64url SHA-256 of the verifier (43 characters).');
    }
    if (body.codeChallengeMethod !== 'S256') throw badRequest('codeChallengeMethod must be S256.');
    let callback;
    try {
      callback = new URL(body.callbackUrl);
    } catch {
      throw badRequest('callbackUrl must be an address.');
    }
    if (callback.protocol !== 'http:' || callback.hostname !== '127.0.0.1' || callback.pathname !== '/return/onboarding') {
      throw badRequest('callbackUrl must be the desktop app’s onboarding return page.');
    }
    const code = handOffs.openRouterCode(body.codeChallenge, user.organization.id);
    callback.search = new URLSearchParams({ code }).toString();
    sendData(res, 200, {
      url: start(req, {
        title: 'Connect OpenRouter',
        text: 'Development model provider. Continue to connect it to your organisation.',
        success: callback.href,
        cancel: null,
      }),
    });
  });

  router.add('POST', '/api/v1/model-providers/openrouter/exchange', async ({ req, res }) => {
    const user = auth.requireUser(req);
    const body = await readJson(req);
    if (typeof body.code !== 'string' || body.code === '') throw badRequest('code is required.');
    if (typeof body.verifier !== 'string' || !kVerifierPattern.test(body.verifier)) {
      throw badRequest('verifier must be 43 to 128 characters of letters, digits and "-._~".');
    }
    handOffs.redeemOpenRouter(body.code, body.verifier, user.organization.id);
    sendData(res, 200, { provider: 'openrouter', connected: true });
  });

  addDev('GET', '/hand-off', ({ res, query }) => {
    const token = query.get('token') ?? '';
    const flow = handOffs.flow(token);
    if (!flow) throw new HttpError(404, 'NOT_FOUND', 'This page has expired. Start again in the app.');
    const html = page(token, flow);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(html);
  });

  addDev('POST', '/hand-off', async ({ req, res }) => {
    const form = new URLSearchParams((await readForm(req)) ?? '');
    const token = form.get('token') ?? '';
    const flow = handOffs.flow(token);
    if (!flow) throw new HttpError(404, 'NOT_FOUND', 'This page has expired. Start again in the app.');
    handOffs.finish(token);
    const to = form.get('choice') === 'cancel' && flow.cancel ? flow.cancel : flow.success;
    if (!to) {
      const done = '<!doctype html><meta charset=utf-8><title>All set</title><p>All set. Go back to the Orvane app.</p>';
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(done);
      return;
    }
    res.writeHead(302, { Location: to, 'Cache-Control': 'no-store', 'Content-Length': 0 });
    res.end();
  });
}

async function readForm(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > 4096) throw new HttpError(413, 'PAYLOAD_TOO_LARGE', 'The form is too large.');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}
