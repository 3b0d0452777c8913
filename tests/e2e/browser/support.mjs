// What the browser tests stand on: the development service, the real Orvane executable on a private Xvfb display
// with a throwaway home, and Debian's Chromium driven through playwright-core. Everything started here is stopped
// and every directory made here is removed by `stopAll`, which also runs when the test process is interrupted.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { kDemoEmail, kDemoPassword } from '../../../devservice/lib/demo_data.js';

const here = dirname(fileURLToPath(import.meta.url));
export const repositoryRoot = resolve(here, '../../..');

export const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// ---- bookkeeping: whatever is started is stopped, whatever is made is removed -------------------------------------

const running = new Set(); // {name, child, group}
const directories = new Set();
const browsers = new Set();

export async function temporaryDirectory(label) {
  const path = await mkdtemp(join(process.env.TMPDIR || tmpdir(), `orvane-${label}-`));
  directories.add(path);
  return path;
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function waitForExit(child, ms) {
  if (exited(child)) return true;
  const timer = sleep(ms).then(() => false);
  return Promise.race([once(child, 'exit').then(() => true), timer]);
}

function signalGroup(entry, signal) {
  try {
    // A process started with `detached` leads its own group: the app's web processes are in it too.
    if (entry.group) process.kill(-entry.child.pid, signal);
    else entry.child.kill(signal);
  } catch {
    // Already gone.
  }
}

async function stop(entry) {
  running.delete(entry);
  if (!exited(entry.child)) {
    signalGroup(entry, 'SIGTERM');
    if (!(await waitForExit(entry.child, 5000))) signalGroup(entry, 'SIGKILL');
    await waitForExit(entry.child, 5000);
  }
  // Children that outlived their parent (a web process, say) still carry the group id.
  if (entry.group) signalGroup(entry, 'SIGKILL');
}

export async function stopAll() {
  for (const browser of [...browsers]) {
    browsers.delete(browser);
    await browser.close().catch(() => {});
  }
  // Newest first: the app before the display it draws on and the service it relays to.
  for (const entry of [...running].reverse()) await stop(entry);
  for (const path of [...directories]) {
    directories.delete(path);
    await rm(path, { recursive: true, force: true });
  }
}

function stopAllNow() {
  for (const entry of running) signalGroup(entry, 'SIGKILL');
  for (const path of directories) spawnSync('rm', ['-rf', path]);
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    stopAllNow();
    process.exit(signal === 'SIGINT' ? 130 : 143);
  });
}
process.once('exit', stopAllNow);

function start(name, command, args, options = {}) {
  const child = spawn(command, args, { ...options, detached: true });
  const entry = { name, child, group: true };
  running.add(entry);
  child.once('error', () => {});
  return entry;
}

/**
 * Starts a helper (`command` with `args`, `env` added to this process's environment) in a process group of its own,
 * stopped by `stopAll`, and answers the first match of `pattern` in its standard output, which is where a server
 * says that it listens.
 */
export async function startHelper(command, args, pattern, ms, { env = {} } = {}) {
  const entry = start(command, command, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let errors = '';
  entry.child.stderr.on('data', (chunk) => {
    errors = (errors + chunk).slice(-4000);
  });
  const lines = createInterface({ input: entry.child.stdout });
  const found = new Promise((resolveFound, rejectFound) => {
    lines.on('line', (line) => {
      const match = pattern.exec(line);
      if (match) resolveFound(match);
    });
    entry.child.once('exit', (code) => rejectFound(new Error(`${command} exited (${code}) before it started: ${errors}`)));
  });
  return withTimeout(found, ms, `${command} did not start within ${ms / 1000} s`);
}

// ---- the development service --------------------------------------------------------------------------------------

/** Starts devservice/server.js on a free port; answers its origin and a small client for its /dev endpoints. */
export async function startDevService(extraArgs = []) {
  const entry = start(
    'devservice',
    process.execPath,
    [join(repositoryRoot, 'devservice/server.js'), '--port', '0', '--quiet', ...extraArgs],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let errors = '';
  entry.child.stderr.on('data', (chunk) => (errors += chunk));
  const lines = createInterface({ input: entry.child.stdout });
  const ready = new Promise((resolveReady, rejectReady) => {
    lines.on('line', (line) => {
      const match = /^devservice listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (match) resolveReady(match[1]);
    });
    entry.child.once('exit', (code) => rejectReady(new Error(`devservice exited (${code}) before it listened: ${errors}`)));
  });
  const origin = await withTimeout(ready, 15000, 'devservice did not say it listens within 15 s');
  // Stops this service (as a restart would), so that a test can start another on the same port.
  const stopService = () => stop(entry);
  return { origin, port: Number(new URL(origin).port), stop: stopService, ...devControls(origin) };
}

function devControls(origin) {
  const call = async (method, path) => {
    const response = await fetch(origin + path, { method });
    if (!response.ok) throw new Error(`${method} ${path} answered ${response.status}`);
    return response.status === 204 ? null : response.json();
  };
  return {
    /** The request log from `since` on, oldest first, and the index the next request will get. */
    async requests(since = 0) {
      const body = await call('GET', `/dev/requests?since=${since}`);
      return { entries: body.data, next: body.meta.next };
    },
    async nextRequestIndex() {
      return (await this.requests(Number.MAX_SAFE_INTEGER)).next;
    },
    expireSessions: () => call('POST', '/dev/sessions/expire'),
  };
}

// ---- a private X display ------------------------------------------------------------------------------------------

/** Starts Xvfb on a display it picks itself (no race with other runs for a number); answers ":N". */
export async function startXvfb() {
  const entry = start('Xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  entry.child.stderr.on('data', (chunk) => (errors += chunk));
  const number = new Promise((resolveNumber, rejectNumber) => {
    let text = '';
    entry.child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolveNumber(text.trim());
    });
    entry.child.once('exit', (code) => rejectNumber(new Error(`Xvfb exited (${code}): ${errors.slice(-2000)}`)));
  });
  return `:${await withTimeout(number, 15000, 'Xvfb did not report a display within 15 s')}`;
}

// ---- the app ------------------------------------------------------------------------------------------------------

/** The executable under test: $ORVANE_EXECUTABLE, else the first argument of a direct run. */
export function orvaneExecutable() {
  const path = process.env.ORVANE_EXECUTABLE || process.argv[2];
  if (!path) throw new Error('set ORVANE_EXECUTABLE to the orvane executable to test');
  const absolute = resolve(path);
  if (!existsSync(absolute)) throw new Error(`${absolute} does not exist`);
  return absolute;
}

/**
 * Starts the app on `display` with a throwaway home, relaying to `backendUrl`, with `env` added to its
 * environment. Answers its pid, the port it serves on (found among its listening sockets) and a function that
 * gives the tail of its standard error.
 */
export async function startApp({ executable, display, backendUrl, env: extraEnv = {} }) {
  const work = await temporaryDirectory('app');
  const dirs = {};
  for (const name of ['home', 'data', 'config', 'cache', 'runtime']) {
    dirs[name] = join(work, name);
    await mkdir(dirs[name], { mode: 0o700 });
  }
  const env = { ...process.env };
  for (const name of [
    'WAYLAND_DISPLAY',
    'XDG_CURRENT_DESKTOP',
    'XDG_CONFIG_DIRS',
    'GDK_SCALE',
    'GDK_DPI_SCALE',
    'DESKTOP_SESSION',
    'SESSION_MANAGER',
    'XAUTHORITY',
  ]) {
    delete env[name];
  }
  Object.assign(env, {
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    // No session bus and no accessibility bus: nothing gets auto-launched that would outlive the test.
    NO_AT_BRIDGE: '1',
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
    GSETTINGS_BACKEND: 'memory',
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    ORVANE_BACKEND_URL: backendUrl,
    ...extraEnv,
  });
  const entry = start('orvane', executable, [], { cwd: work, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  entry.child.stderr.on('data', (chunk) => {
    errors = (errors + chunk).slice(-8000);
  });
  const stderrTail = () => errors.split('\n').slice(-40).join('\n');

  const pid = entry.child.pid;
  const deadline = Date.now() + 30000;
  let port = null;
  while (port === null && Date.now() < deadline) {
    if (exited(entry.child)) throw new Error(`orvane exited (${entry.child.exitCode ?? entry.child.signalCode}):\n${stderrTail()}`);
    port = listeningPort(pid);
    if (port === null) await sleep(100);
  }
  if (port === null) throw new Error(`orvane did not listen on a loopback port within 30 s:\n${stderrTail()}`);
  return { pid, port, origin: `http://127.0.0.1:${port}`, stderrTail, running: () => !exited(entry.child) };
}

// The first TCP port on 127.0.0.1 that the process itself listens on.
function listeningPort(pid) {
  const listing = spawnSync('ss', ['-ltnpH'], { encoding: 'utf8' });
  for (const line of (listing.stdout || '').split('\n')) {
    if (!line.includes(`pid=${pid},`)) continue;
    const match = /\s127\.0\.0\.1:(\d+)\s/.exec(line);
    if (match) return Number(match[1]);
  }
  return null;
}

// ---- the browser --------------------------------------------------------------------------------------------------

/** Debian's Chromium with a fresh profile; answers the browser context (closed by `stopAll`). */
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const profile = await temporaryDirectory('chromium-profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
  });
  browsers.add(context);
  return context;
}

// ---- one app and one Chromium page on it ----------------------------------------------------------------------------

/**
 * Starts the development service with `serviceArgs`, a display, the app relaying to the service (with `env` added
 * to its environment) and Chromium with one page. Answers { service, app, context, page, pageErrors }, where
 * pageErrors collects the page's uncaught errors.
 */
export async function startAppInChromium({ serviceArgs = [], env = {} } = {}) {
  const executable = orvaneExecutable();
  const service = await startDevService(serviceArgs);
  const display = await startXvfb();
  const app = await startApp({ executable, display, backendUrl: service.origin, env });
  const context = await launchChromium();
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  return { service, app, context, page, pageErrors };
}

/** Signs the browser `context` in with the demo account through the app's relay at `origin`, as the sign-in form would. */
export async function signInThroughRelay(context, origin) {
  const response = await context.request.post(`${origin}/api/v1/auth/login`, {
    data: { email: kDemoEmail, password: kDemoPassword },
  });
  if (response.status() !== 200) throw new Error(`signing in through the relay answered ${response.status()}`);
}

/**
 * Runs `check`; when it fails, the error also tells where the page was, with a picture of it kept as
 * `{prefix}-{name}.png` in $ORVANE_E2E_ARTIFACTS, what the app last printed and the page's errors. `session` is
 * what `startAppInChromium` answered.
 */
export async function withDiagnostics(session, prefix, name, check) {
  try {
    await check();
  } catch (error) {
    const { page, app, pageErrors } = session;
    let notes = '';
    if (page) {
      const artifacts = process.env.ORVANE_E2E_ARTIFACTS || tmpdir();
      await mkdir(artifacts, { recursive: true });
      const picture = join(artifacts, `${prefix}-${name}.png`);
      await page.screenshot({ path: picture, fullPage: true }).then(
        () => (notes += `\nscreenshot: ${picture} (page at ${page.url()})`),
        () => {},
      );
    }
    if (app) notes += `\napp ${app.running() ? 'still running' : 'no longer running'}; its stderr ends:\n${app.stderrTail()}`;
    if (pageErrors?.length > 0) notes += `\nerrors in the page: ${pageErrors.join(' | ')}`;
    error.message += notes;
    throw error;
  }
}

// ---- small helpers ------------------------------------------------------------------------------------------------

export function withTimeout(promise, ms, message) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** Polls `probe` until it answers something other than undefined, or fails after `ms`. */
export async function eventually(probe, ms, message) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(message);
    await sleep(100);
  }
}
