#!/usr/bin/env node
// Serves an update feed made by scripts/sign-release over https:
//   node devservice/update_feed_server.js --dir feed/ --cert server.pem --key server.key [--port 0]
// Prints "update feed on https://127.0.0.1:PORT/downloads/updates" once it listens, then one line per request
// ("GET /downloads/updates/latest.json 200").
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { feedPath, serveUpdateFeedHttps } from './lib/update_feed.js';

const { values } = parseArgs({
  options: { dir: { type: 'string' }, cert: { type: 'string' }, key: { type: 'string' }, port: { type: 'string' } },
});
if (!values.dir || !values.cert || !values.key) {
  process.stderr.write('Usage: node devservice/update_feed_server.js --dir DIR --cert CERT --key KEY [--port N]\n');
  process.exit(2);
}
const server = await serveUpdateFeedHttps({
  directory: values.dir,
  cert: readFileSync(values.cert),
  key: readFileSync(values.key),
  port: Number(values.port ?? 0),
  log: (line) => process.stdout.write(`${line}\n`),
});
process.stdout.write(`update feed on https://127.0.0.1:${server.address().port}${feedPath}\n`);
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => server.close(() => process.exit(0)));
