// A signed update feed for the browser tests: the development service's feed server over https, with a
// certificate authority of our own that the app trusts through SSL_CERT_FILE, and UI builds made from web/dist and
// signed with the development key, each marked so that a test can tell which build a page came from.
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { repositoryRoot, startHelper, temporaryDirectory } from './support.mjs';

const dist = join(repositoryRoot, 'web/dist');

/** The build number of the web client the executable carries. */
export const embeddedBuild = () => JSON.parse(readFileSync(join(dist, 'ui-version.json'), 'utf8')).build;

/** The marker a published build carries in its index.html, for `page.locator(markerSelector(build))`. */
export const markerSelector = (build) => `meta[name="orvane-e2e-build"][content="${build}"]`;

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

/**
 * Starts an empty feed. Answers its base URL (`url`, for ORVANE_UPDATE_FEED_URL), the environment that makes the app
 * trust it (`env`), and `publish(build)`, which signs web/dist as UI build `build` and announces it in the feed.
 */
export async function startSignedFeed() {
  const dir = await temporaryDirectory('feed');
  const feedDir = join(dir, 'feed');
  mkdirSync(feedDir);
  makeCertificates(dir);
  const [, url] = await startHelper(
    process.execPath,
    [join(repositoryRoot, 'devservice/update_feed_server.js'), '--dir', feedDir, '--cert', join(dir, 'feed.pem'),
      '--key', join(dir, 'feed.key')],
    /^update feed on (https:\S+)$/,
    15000,
  );

  const publish = (build) => {
    const bundle = join(dir, `bundle-${build}`);
    cpSync(dist, bundle, { recursive: true });
    writeFileSync(join(bundle, 'ui-version.json'), JSON.stringify({ build, appVersion: '0.6.8' }));
    const index = join(bundle, 'index.html');
    writeFileSync(index, readFileSync(index, 'utf8').replace('</head>', `<meta name="orvane-e2e-build" content="${build}"></head>`));
    const archive = join(dir, 'ui.tar.gz');
    run('tar', ['-czf', archive, '-C', bundle, '.']);
    run(join(repositoryRoot, 'scripts/sign-release'), ['--key', join(repositoryRoot, 'tests/fixtures/updater_dev.key'),
      '--out', feedDir, '--base-url', url, '--ui-bundle', archive]);
  };

  return { url, env: { SSL_CERT_FILE: join(dir, 'ca.pem'), ORVANE_UPDATE_FEED_URL: url }, publish };
}
