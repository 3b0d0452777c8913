// The update feed: the files that scripts/sign-release writes (latest.json, ui.json, the packages and bundles
// with their signatures), served from one directory under "/downloads/updates/". The development service serves
// it over plain http with the rest of the API; serveUpdateFeedHttps serves it alone over https, for the
// application updater, which takes nothing else.
import { readFile } from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';

export const feedPath = '/downloads/updates';

// A file name the feed may answer: no directories, nothing hidden.
const servable = /^[A-Za-z0-9][A-Za-z0-9._+-]*$/;

function contentType(name) {
  if (name.endsWith('.json')) return 'application/json';
  if (name.endsWith('.gz')) return 'application/gzip';
  if (name.endsWith('.deb')) return 'application/vnd.debian.binary-package';
  return 'application/octet-stream';
}

// Answers one request for a feed file; false when the path is not the feed's.
export async function answerFeedRequest(directory, pathname, res) {
  if (!pathname.startsWith(`${feedPath}/`)) return false;
  const name = pathname.slice(feedPath.length + 1);
  let body = null;
  if (servable.test(name)) {
    try {
      body = await readFile(path.join(directory, name));
    } catch {
      body = null;
    }
  }
  if (!body) {
    res.writeHead(404, { 'content-length': 0, 'cache-control': 'no-store' });
    res.end();
    return true;
  }
  res.writeHead(200, { 'content-type': contentType(name), 'content-length': body.length, 'cache-control': 'no-store' });
  res.end(body);
  return true;
}

export function registerUpdateFeedRoutes(router, { updateFeedDir }) {
  if (!updateFeedDir) return;
  router.add('GET', `${feedPath}/:name`, async ({ res, pathname }) => {
    await answerFeedRequest(updateFeedDir, pathname, res);
  });
}

// Serves the feed over https on 127.0.0.1; resolves with the server once it listens. `log`, when given, receives
// one line per answered request ("GET /downloads/updates/latest.json 200"), so that a test can see what the
// application fetched.
export function serveUpdateFeedHttps({ directory, cert, key, port = 0, log = null }) {
  const server = https.createServer({ cert, key }, async (req, res) => {
    const { pathname } = new URL(req.url, 'https://127.0.0.1');
    if (req.method !== 'GET' || !(await answerFeedRequest(directory, pathname, res))) {
      res.writeHead(404, { 'content-length': 0 });
      res.end();
    }
    log?.(`${req.method} ${pathname} ${res.statusCode}`);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}
