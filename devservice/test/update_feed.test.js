import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService, request } from '../test_support/helpers.js';
import { serveUpdateFeedHttps } from '../lib/update_feed.js';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
let work;
let feed;
let svc;

// A feed as the release script makes it, signed with the development key.
before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'orvane-feed-'));
  feed = path.join(work, 'feed');
  mkdirSync(path.join(work, 'bundle'));
  writeFileSync(path.join(work, 'bundle', 'ui-version.json'), '{"build":300,"appVersion":"0.6.8"}');
  writeFileSync(path.join(work, 'bundle', 'index.html'), '<p>300</p>');
  execFileSync('tar', ['-czf', path.join(work, 'ui.tar.gz'), '-C', path.join(work, 'bundle'), '.']);
  execFileSync(path.join(top, 'scripts/sign-release'), [
    '--key', path.join(top, 'tests/fixtures/updater_dev.key'), '--out', feed,
    '--base-url', 'https://127.0.0.1:1/downloads/updates/', '--ui-bundle', path.join(work, 'ui.tar.gz'),
  ]);
  svc = await startService({ updateFeedDir: feed });
});
after(() => {
  svc.close();
  rmSync(work, { recursive: true, force: true });
});

test('the release script writes a manifest whose signature the minisign tool verifies', () => {
  const manifest = JSON.parse(readFileSync(path.join(feed, 'ui.json'), 'utf8'));
  assert.deepEqual(Object.keys(manifest), ['build', 'url', 'signature', 'minAppVersion']);
  assert.equal(manifest.build, 300);
  assert.equal(manifest.url, 'https://127.0.0.1:1/downloads/updates/ui.tar.gz');
  assert.equal(manifest.minAppVersion, '0.6.8');
  const signature = Buffer.from(manifest.signature, 'base64').toString('utf8');
  assert.equal(signature, readFileSync(path.join(feed, 'ui.tar.gz.minisig'), 'utf8'));
  execFileSync('minisign', ['-Vq', '-p', path.join(top, 'tests/fixtures/updater_dev.pub'), '-m', path.join(feed, 'ui.tar.gz')]);
});

test('the service serves the feed files and nothing beside them', async () => {
  const manifest = await request(svc.port, 'GET', '/downloads/updates/ui.json');
  assert.equal(manifest.status, 200);
  assert.equal(manifest.headers['content-type'], 'application/json');
  assert.equal(manifest.headers['cache-control'], 'no-store');
  assert.equal(manifest.json.build, 300);
  const archive = await request(svc.port, 'GET', '/downloads/updates/ui.tar.gz');
  assert.equal(archive.headers['content-type'], 'application/gzip');
  for (const target of ['/downloads/updates/missing.json', '/downloads/updates/..%2Fbundle%2Findex.html',
    '/downloads/updates/.hidden', '/downloads/updates/']) {
    assert.equal((await request(svc.port, 'GET', target)).status, 404, target);
  }
});

test('the feed can be served alone over https', async () => {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore' });
  const cert = readFileSync(path.join(work, 'cert.pem'));
  const requests = [];
  const server = await serveUpdateFeedHttps({
    directory: feed, cert, key: readFileSync(path.join(work, 'key.pem')), log: (line) => requests.push(line),
  });
  try {
    const body = await new Promise((resolve, reject) => {
      https.get({ host: '127.0.0.1', port: server.address().port, path: '/downloads/updates/ui.json', ca: cert }, (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      }).on('error', reject);
    });
    assert.equal(JSON.parse(body).build, 300);
    assert.deepEqual(requests, ['GET /downloads/updates/ui.json 200']);
  } finally {
    server.close();
  }
});
