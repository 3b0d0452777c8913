#!/usr/bin/env node
// Starts the Orvane development service: node devservice/server.js --port 8787
import { parseArgs } from 'node:util';
import { createService, defaults } from './lib/service.js';

const usage = `Usage: node devservice/server.js [options]

  --port <n>                 port on 127.0.0.1 (default: $PORT or 8787; 0 picks a free one)
  --access-ttl <seconds>     lifetime of an access session (default ${defaults.accessTtlSeconds})
  --refresh-ttl <seconds>    lifetime of a refresh session (default ${defaults.refreshTtlSeconds})
  --code-ttl <seconds>       lifetime of a desktop sign-in code (default ${defaults.codeTtlSeconds})
  --event-interval-ms <ms>   pause between demo events on every project stream; 0 turns them off (default ${defaults.eventIntervalMs})
  --activity-interval-ms <ms> pause between team runs on the demo projects, one project in turn; 0 turns them off (default ${defaults.activityIntervalMs})
  --activity-pace-ms <ms>    pause between the events of a team run (default ${defaults.activityPaceMs})
  --provider-origin <url>    origin that desktop sign-in answers give for the provider page (default: this service)
  --keepalive-ms <ms>        pause between keep-alive comments on event streams; 0 turns them off (default ${defaults.keepAliveMs})
  --update-feed <dir>        serve this directory (made by scripts/sign-release) as the update feed under /downloads/updates
  --quiet                    do not print a line per request
  --help                     show this text
`;

function fail(message) {
  process.stderr.write(`devservice: ${message}\n\n${usage}`);
  process.exit(2);
}

function number(text, name, { integer = false, min = 0, max = Number.MAX_SAFE_INTEGER } = {}) {
  const value = Number(text);
  if (text === undefined || text.trim() === '' || !Number.isFinite(value) || value < min || value > max) {
    fail(`${name} must be a number from ${min} to ${max}`);
  }
  if (integer && !Number.isInteger(value)) fail(`${name} must be a whole number`);
  return value;
}

let parsed;
try {
  parsed = parseArgs({
    options: {
      port: { type: 'string' },
      'access-ttl': { type: 'string' },
      'refresh-ttl': { type: 'string' },
      'code-ttl': { type: 'string' },
      'event-interval-ms': { type: 'string' },
      'keepalive-ms': { type: 'string' },
      'activity-interval-ms': { type: 'string' },
      'activity-pace-ms': { type: 'string' },
      'provider-origin': { type: 'string' },
      'update-feed': { type: 'string' },
      quiet: { type: 'boolean' },
      help: { type: 'boolean' },
    },
  }).values;
} catch (error) {
  fail(error.message);
}
if (parsed.help) {
  process.stdout.write(usage);
  process.exit(0);
}

const option = (name, fallback, limits) => (parsed[name] === undefined ? fallback : number(parsed[name], `--${name}`, limits));
let providerOrigin = null;
if (parsed['provider-origin'] !== undefined) {
  try {
    providerOrigin = new URL(parsed['provider-origin']).origin;
  } catch {
    fail('--provider-origin must be an origin such as https://provider.example');
  }
}
const port = number(parsed.port ?? process.env.PORT ?? '8787', '--port', { integer: true, max: 65535 });
const service = createService({
  accessTtlSeconds: option('access-ttl', defaults.accessTtlSeconds, { min: 0.001 }),
  refreshTtlSeconds: option('refresh-ttl', defaults.refreshTtlSeconds, { min: 0.001 }),
  codeTtlSeconds: option('code-ttl', defaults.codeTtlSeconds, { min: 0.001 }),
  eventIntervalMs: option('event-interval-ms', defaults.eventIntervalMs, { integer: true }),
  keepAliveMs: option('keepalive-ms', defaults.keepAliveMs, { integer: true }),
  activityIntervalMs: option('activity-interval-ms', defaults.activityIntervalMs, { integer: true }),
  activityPaceMs: option('activity-pace-ms', defaults.activityPaceMs, { integer: true, max: 10000 }),
  providerOrigin,
  updateFeedDir: parsed['update-feed'] ?? null,
  logOut: parsed.quiet ? null : process.stdout,
});

try {
  const actualPort = await service.listen(port, '127.0.0.1');
  process.stdout.write(`devservice listening on http://127.0.0.1:${actualPort}\n`);
} catch (error) {
  process.stderr.write(`devservice: cannot listen on 127.0.0.1:${port}: ${error.message}\n`);
  process.exit(1);
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    await service.close();
    process.exit(0);
  });
}
