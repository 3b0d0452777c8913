// Small HTTP helpers shared by every route: the service's error shape, JSON answers and body reading.

// An error that becomes an answer in the service's error shape: {"error":{"code","message"}}.
export class HttpError extends Error {
  constructor(status, code, message, headers = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.headers = headers;
  }
}

export const badRequest = (message) => new HttpError(400, 'VALIDATION_ERROR', message);
export const unauthenticated = (message = 'You’re not signed in.') =>
  new HttpError(401, 'UNAUTHENTICATED', message);
export const forbidden = (message = 'You don’t have access to this.') => new HttpError(403, 'FORBIDDEN', message);
export const notFound = (message = 'Not found.') => new HttpError(404, 'NOT_FOUND', message);
export const conflict = (code, message) => new HttpError(409, code, message);

export const kJsonBodyLimit = 1024 * 1024;

export function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Cache-Control': 'no-store',
    'Content-Length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

// Successful answers carry the service's envelope, which the web client unwraps to `data`.
export function sendData(res, status, data, meta = {}, headers = {}) {
  sendJson(res, status, { data, meta }, headers);
}

export function sendError(res, error) {
  sendJson(res, error.status, { error: { code: error.code, message: error.message } }, error.headers);
}

export function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, headers);
  res.end();
}

export function readBody(req, limit = kJsonBodyLimit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.removeAllListeners('data');
        req.resume();
        reject(new HttpError(413, 'PAYLOAD_TOO_LARGE', 'The request body is too large.'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Reads a JSON object body. An empty body counts as an empty object so that each route reports the
// missing fields itself.
export async function readJson(req) {
  const text = (await readBody(req)).toString('utf8');
  if (text.trim() === '') return {};
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HttpError(400, 'INVALID_JSON', 'The request body isn’t valid JSON.');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw badRequest('The request body must be a JSON object.');
  }
  return value;
}

export function requireString(body, field, { maxLength = 1000 } = {}) {
  const value = body[field];
  if (typeof value !== 'string' || value.trim() === '') throw badRequest(`${field} is required.`);
  if (value.length > maxLength) throw badRequest(`${field} is too long.`);
  return value;
}

// Splits a request target into its path and query without resolving it against a base URL, so that a
// path such as "//x" stays a path rather than becoming a host.
export function parseTarget(target) {
  let text = target || '/';
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    try {
      const url = new URL(text);
      text = url.pathname + url.search;
    } catch {
      // Not a URL after all; it is then matched as a path and finds no route.
    }
  }
  const mark = text.indexOf('?');
  const pathname = mark < 0 ? text : text.slice(0, mark);
  const search = mark < 0 ? '' : text.slice(mark + 1);
  return { pathname, search, query: new URLSearchParams(search) };
}

// The host name the request was addressed to, without the port; used as the Domain of cookies that may
// carry one.
export function requestHostName(req) {
  const host = (req.headers.host || '127.0.0.1').trim();
  if (host.startsWith('[')) {
    const end = host.indexOf(']');
    return end > 0 ? host.slice(1, end) : host;
  }
  const colon = host.lastIndexOf(':');
  return colon > 0 ? host.slice(0, colon) : host;
}

export function requestOrigin(req) {
  return `http://${req.headers.host || '127.0.0.1'}`;
}

export function bearerToken(req) {
  const match = /^Bearer\s+(\S+)\s*$/i.exec(req.headers.authorization || '');
  return match ? match[1] : null;
}
