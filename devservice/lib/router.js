// Route table: exact segments and one-segment ":name" parameters. A path that matches with another method
// answers 405 with Allow; HEAD is served by the GET route.
import { HttpError } from './http.js';

export class Router {
  #routes = [];

  add(method, pattern, handler) {
    this.#routes.push({ method, segments: pattern.split('/').slice(1), handler });
    return this;
  }

  // Returns {handler, params}, {allowed: [...methods]} when only the method is wrong, or null.
  match(method, pathname) {
    const parts = pathname.split('/').slice(1);
    const allowed = new Set();
    for (const route of this.#routes) {
      const params = matchSegments(route.segments, parts);
      if (!params) continue;
      if (route.method === '*' || route.method === method || (method === 'HEAD' && route.method === 'GET')) {
        return { handler: route.handler, params };
      }
      allowed.add(route.method);
      if (route.method === 'GET') allowed.add('HEAD');
    }
    return allowed.size > 0 ? { allowed: [...allowed] } : null;
  }
}

function matchSegments(segments, parts) {
  if (segments.length !== parts.length) return null;
  const params = {};
  for (let i = 0; i < segments.length; i += 1) {
    const segment = segments[i];
    if (segment.startsWith(':')) {
      if (parts[i] === '') return null;
      params[segment.slice(1)] = decodeSegment(parts[i]);
    } else if (segment !== parts[i]) {
      return null;
    }
  }
  return params;
}

function decodeSegment(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    throw new HttpError(400, 'VALIDATION_ERROR', 'The request path is not valid.');
  }
}
