// The launch gate against the real executable and a signed update feed over https (a test certificate authority
// trusted through SSL_CERT_FILE): the launch check finds a newer UI build, the gate of the web client in the app's
// own window applies it, and from then on every page, Chromium's too, is that build.
//
// Run: ORVANE_EXECUTABLE=/path/to/orvane node --test tests/e2e/browser/
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import {
  launchChromium,
  orvaneExecutable,
  repositoryRoot,
  startApp,
  startDevService,
  startXvfb,
  stopAll,
  temporaryDirectory,
  withTimeout,
} from './support.mjs';

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${result.stderr}`);
}

// A certificate authority of our own and a certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=Orvane test authority',
    '-keyout', join(dir, 'ca.key'), '-out', join(dir, 'ca.pem')]);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', join(dir, 'feed.key'),
    '-out', join(dir, 'feed.csr')]);
  writeFileSync(join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  run('openssl', ['x509', '-req', '-in', join(dir, 'feed.csr'), '-CA', join(dir, 'ca.pem'), '-CAkey', join(dir, 'ca.key'),
    '-CAcreateserial', '-days', '1', '-extfile', join(dir, 'san.ext'), '-out', join(dir, 'feed.pem')]);
}

async function startFeed(dir) {
  const child = spawn(process.execPath, [join(repositoryRoot, 'devservice/update_feed_server.js'), '--dir', join(dir, 'feed'),
    '--cert', join(dir, 'feed.pem'), '--key', join(dir, 'feed.key')], { stdio: ['ignore', 'pipe', 'inherit'] });
  after(() => child.kill());
  const lines = createInterface({ input: child.stdout });
  const origin = new Promise((resolve) => {
    lines.on('line', (line) => {
      const match = /^update feed on (https:\S+)$/.exec(line);
      if (match) resolve(match[1]);
    });
  });
  return withTimeout(origin, 15000, 'the update feed did not start');
}

describe('the launch gate with a UI build waiting', { timeout: 120000 }, () => {
  let app;
  let page;
  let build;

  before(async () => {
    const dir = await temporaryDirectory('feed');
    mkdirSync(join(dir, 'feed'));
    makeCertificates(dir);
    const feed = await startFeed(dir);

    // The build the app carries, one number higher and marked, is what the feed offers.
    const dist = join(repositoryRoot, 'web/dist');
    build = JSON.parse(readFileSync(join(dist, 'ui-version.json'), 'utf8')).build + 1;
    const bundle = join(dir, 'bundle');
    cpSync(dist, bundle, { recursive: true });
    writeFileSync(join(bundle, 'ui-version.json'), JSON.stringify({ build, appVersion: '0.6.8' }));
    const index = join(bundle, 'index.html');
    writeFileSync(index, readFileSync(index, 'utf8').replace('</head>', '<meta name="orvane-e2e-build" content="downloaded"></head>'));
    run('tar', ['-czf', join(dir, 'ui.tar.gz'), '-C', bundle, '.']);
    run(join(repositoryRoot, 'scripts/sign-release'), ['--key', join(repositoryRoot, 'tests/fixtures/updater_dev.key'),
      '--out', join(dir, 'feed'), '--base-url', feed, '--ui-bundle', join(dir, 'ui.tar.gz')]);

    const service = await startDevService(['--event-interval-ms', '0']);
    const display = await startXvfb();
    app = await startApp({
      executable: orvaneExecutable(),
      display,
      backendUrl: service.origin,
      env: { SSL_CERT_FILE: join(dir, 'ca.pem'), ORVANE_UPDATE_FEED_URL: feed },
    });
    const context = await launchChromium();
    page = await context.newPage();
  });

  after(stopAll);

  it('is applied by the gate in the app’s window, and every page then gets it', async () => {
    // Downloaded by the launch check, then taken by the window's gate: nothing is left waiting.
    let status;
    for (let tries = 0; tries < 300; tries += 1) {
      status = await (await fetch(`${app.origin}/__orvane/updates`)).json();
      const downloaded = app.stderrTail().includes(`orvane: UI build ${build} downloaded`);
      if (downloaded && !status.checking && status.ui === null) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.deepEqual(status, { checking: false, ui: null, app: null }, app.stderrTail());
    const served = await (await fetch(`${app.origin}/ui-version.json`)).json();
    assert.equal(served.build, build);

    const applies = [];
    page.on('request', (request) => {
      if (request.url().includes('/__orvane/updates/apply')) applies.push(request.url());
    });
    await page.goto(app.origin);
    assert.equal(await page.locator('meta[name="orvane-e2e-build"]').count(), 1);
    // Nothing is waiting any more, so this page's own gate lets the start screen show at once.
    await page.getByRole('heading', { level: 1, name: 'Orvane' }).waitFor({ timeout: 15000 });
    assert.deepEqual(applies, []);
  });
});
