// The web client's own screens in Chromium, served by the real Orvane executable and relayed to the development
// service: a project whose team is at work (also across a service restart), a real bridge paired by its code whose
// agent asks for permission, answered from its card so that the job goes on, and the desktop sign-in through the
// stand-in provider.
//
// Run: ORVANE_EXECUTABLE=/path/to/orvane node --test tests/e2e/browser/
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { kDemoEmail } from '../../../devservice/lib/demo_data.js';
import { hostname } from 'node:os';
import { join } from 'node:path';
import {
  eventually,
  repositoryRoot,
  signInThroughRelay,
  startHelper,
  startAppInChromium,
  startDevService,
  stopAll,
  temporaryDirectory,
  withDiagnostics as diagnosed,
} from './support.mjs';

const bridgeScript = join(repositoryRoot, 'resources', 'orvane-bridge.js');
const fakeAcpAgent = join(repositoryRoot, 'devservice', 'test_support', 'fake_acp_agent.cjs');

const SERVICE_ARGS = ['--event-interval-ms', '0', '--keepalive-ms', '2000'];

let session = {};
let service;
let app;
let context;
let page;
const withDiagnostics = (name, check) => diagnosed(session, 'orvane-webclient', name, check);

async function serviceCall(method, path, { body } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  const response = await fetch(service.origin + path, { method, headers, body: body && JSON.stringify(body) });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path} answered ${response.status}: ${text}`);
  return text ? JSON.parse(text).data : null;
}

// A call to the service through the app's relay with the page's own sign-in, as the web client makes it.
async function relayCall(method, path, body) {
  const answer = await page.evaluate(
    async ({ method, path, body }) => {
      const response = await fetch(path, {
        method,
        headers: body ? { 'Content-Type': 'application/json' } : {},
        body: body && JSON.stringify(body),
      });
      return { status: response.status, text: await response.text() };
    },
    { method, path, body },
  );
  if (answer.status >= 400) throw new Error(`${method} ${path} answered ${answer.status}: ${answer.text}`);
  return JSON.parse(answer.text).data;
}

const signInBrowser = () => signInThroughRelay(context, app.origin);

async function startTeamRun(projectId, turns, paceMs) {
  return serviceCall('POST', `/dev/projects/${projectId}/activity`, { body: { turns, paceMs } });
}

// The answers the project page lists once a run is over, newest first.
const recentAnswers = () => page.locator('#recent-answers .message-text').allTextContents();

describe('the web client’s screens', { timeout: 240000 }, () => {
  before(async () => {
    session = await startAppInChromium({ serviceArgs: SERVICE_ARGS });
    ({ service, app, context, page } = session);
  });

  after(stopAll);

  it('shows a project’s team at work, with steps and answers as they stream', async () => {
    await withDiagnostics('project-live', async () => {
      await signInBrowser();
      await page.goto(`${app.origin}/dashboard`);
      await page.getByRole('link', { name: 'Checkout revamp' }).click();
      await page.waitForURL((url) => url.pathname === '/projects/prj_checkout');
      await page.locator('#live-connection', { hasText: 'Live' }).waitFor({ timeout: 15000 });
      assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Checkout revamp');

      await startTeamRun('prj_checkout', 2, 250);
      // The first agent shows up with its role, what it is doing and its steps.
      const work = page.locator('#live-activity .work').first();
      await work.locator('.work-role', { hasText: 'PM' }).waitFor({ timeout: 15000 });
      await work.locator('.work-detail', { hasText: 'Writing the PRD' }).waitFor();
      await work.locator('.work-step', { hasText: 'Reading the product context' }).waitFor();
      // Its answer is shown while it is being written, then lands among the answers.
      await page.locator('#live-answers .message-text').first().waitFor({ timeout: 15000 });
      const partial = await page.locator('#live-answers .message-text').first().textContent();
      assert.ok(partial.length > 0);
      await page.locator('#live-activity').waitFor({ state: 'detached', timeout: 60000 });
      const answers = await recentAnswers();
      assert.equal(answers.length, 2, `answers: ${JSON.stringify(answers)}`);
      assert.match(answers[1], /^The PRD draft is ready/);
      assert.deepEqual(session.pageErrors, []);
    });
  });

  it('resumes after a closed stream and a restarted service without applying an event twice', async () => {
    await withDiagnostics('project-resume', async () => {
      assert.equal(new URL(page.url()).pathname, '/projects/prj_checkout');
      const publish = (type, payload, runId) =>
        serviceCall('POST', '/dev/projects/prj_checkout/events', {
          body: { type, correlationId: runId, aggregate: { type: 'run', id: runId }, actor: { role: 'DEVELOPER' }, payload },
        });
      const liveText = () => page.locator('#live-answers .message-text').first().textContent();
      const answerReads = async (text) => {
        await page.waitForFunction(
          (expected) => document.querySelector('#live-answers .message-text')?.textContent === expected,
          text,
          { timeout: 30000 },
        );
        // And stays so: nothing arrives twice once the stream is back.
        await new Promise((resolve) => setTimeout(resolve, 1500));
        assert.equal(await liveText(), text);
      };

      // The service ends the stream between two pieces of an answer; the piece sent meanwhile arrives once.
      await publish('agent.started', { role: 'DEVELOPER', node: 'build_attempt' }, 'run_manual');
      await publish('message.delta', { delta: 'Hello ', conversationId: 'conv_prj_checkout' }, 'run_manual');
      await answerReads('Hello ');
      await serviceCall('POST', '/dev/streams/close?project=prj_checkout');
      await publish('message.delta', { delta: 'world', conversationId: 'conv_prj_checkout' }, 'run_manual');
      await answerReads('Hello world');
      await publish('run.completed', {}, 'run_manual');
      await page.locator('#live-activity').waitFor({ state: 'detached', timeout: 15000 });

      // A restart: the service goes away (the app's relay answers 502, which closes the stream, so the page
      // backs off and reconnects by itself, asking to resume after the last event it had), then comes back on
      // the same port with empty memory and numbering from the start; the user signs in again.
      const { port } = service;
      await service.stop();
      await page.locator('#live-connection', { hasText: 'Connecting…' }).waitFor({ timeout: 20000 });
      await page.waitForRequest((request) => /\/events\/stream\?after=\d+$/.test(request.url()), { timeout: 30000 });
      service = await startDevService([...SERVICE_ARGS, '--port', String(port)]);
      await signInBrowser();
      await page.locator('#live-connection', { hasText: 'Live' }).waitFor({ timeout: 40000 });
      assert.equal(new URL(page.url()).pathname, '/projects/prj_checkout');
      await publish('agent.started', { role: 'DEVELOPER', node: 'build_attempt' }, 'run_again');
      await publish('message.delta', { delta: 'Back again', conversationId: 'conv_prj_checkout' }, 'run_again');
      await answerReads('Back again');
      await page.locator('#live-activity .work-role', { hasText: 'Developer' }).waitFor();
      await publish('run.completed', {}, 'run_again');
      await page.locator('#live-activity').waitFor({ state: 'detached', timeout: 15000 });
    });
  });

  it('answers a permission request from its card, and the job goes on', async () => {
    await withDiagnostics('permission', async () => {
      // A real bridge, running a fake agent that asks once before it runs a command.
      const scratch = await temporaryDirectory('bridge');
      const [, code] = await startHelper(
        process.execPath,
        [bridgeScript, 'gemini', '--server', service.origin, '--agent-command', `${process.execPath} ${fakeAcpAgent}`],
        /confirm the code ([A-Z0-9]{4}-[A-Z0-9]{4}) at /,
        30000,
        {
          env: {
            ORVANE_BRIDGE_CONFIG: join(scratch, 'bridge.json'),
            ORVANE_BRIDGE_RETRY_MS: '200',
            ORVANE_BRIDGE_HEARTBEAT_MS: '500',
            ORVANE_BRIDGE_JOB_POLL_MS: '200',
            ORVANE_BRIDGE_PERMISSION_POLL_MS: '200',
          },
        },
      );
      // Approve the pairing in the browser, as the manual pairing screen does, from the code as a user might type it.
      await page.goto(`${app.origin}/connect-agent?code=${code.toLowerCase().replace('-', ' ')}`);
      await page.waitForURL((url) => url.search === `?code=${code}`);
      await page.getByText(`Connect “${hostname()}”?`).waitFor({ timeout: 15000 });
      await page.getByRole('button', { name: 'Connect this machine' }).click();
      await page.getByText(`${hostname()} is paired.`).waitFor({ timeout: 15000 });

      // The page refreshes a quiet device list every 30 s and a busy one every 5 s; the test opens the agents screen
      // once the bridge has taken the job rather than wait for those turns.
      const device = () => relayCall('GET', '/api/v1/agent-bridge/devices').then((list) => list.find((d) => d.name === hostname()));
      await eventually(async () => ((await device())?.online ? true : undefined), 20000, 'the bridge did not come online');
      const job = await relayCall('POST', '/api/v1/projects/prj_checkout/agent-jobs', { prompt: 'hello', cwd: scratch });
      await eventually(async () => ((await device())?.activeJobs > 0 ? true : undefined), 20000, 'the bridge did not take the job');
      await page.goto(`${app.origin}/agents`);
      await page.locator('#device-list .device', { hasText: hostname() }).getByText(/Online/).waitFor({ timeout: 15000 });

      const region = page.getByRole('region', { name: 'Your agent is waiting for approval' });
      await region.getByText(/wants to run a command on your computer$/).waitFor({ timeout: 20000 });
      await region.getByText(`On ${hostname()}. It waits for your answer.`).waitFor();
      await region.getByText('Run npm test').waitFor();
      await region.getByRole('button', { name: 'Allow', exact: true }).click();
      await region.waitFor({ state: 'detached', timeout: 15000 });

      // The agent got the answer and finished its job.
      const finished = await eventually(async () => {
        const current = await relayCall('GET', `/api/v1/agent-bridge/jobs/${job.id}`);
        return current.status === 'COMPLETED' || current.status === 'FAILED' ? current : undefined;
      }, 20000, 'the job did not finish after its permission was answered');
      assert.equal(finished.status, 'COMPLETED');
      assert.equal(finished.output, 'asked: hello\npermission: yes');
    });
  });

  it('connects an agent from the panel through the app’s control endpoints and cancels a failed setup', async () => {
    await withDiagnostics('agent-panel', async () => {
      await page.goto(`${app.origin}/agents`);
      const panel = page.getByRole('region', { name: 'Your agent', exact: true });
      await panel.getByRole('button', { name: /^Connect Claude/ }).click();
      // The setup starts at once; on this test machine it cannot finish (no agent tools, no network), and the
      // panel says why and offers a way out.
      await panel.getByText('Claude · Claude Code').waitFor({ timeout: 15000 });
      await panel.getByRole('button', { name: 'Try again' }).waitFor({ timeout: 60000 });
      const error = await panel.getByRole('alert').first().textContent();
      assert.ok(error && error.length > 0, 'the failure has no text');
      const failed = await (await fetch(`${app.origin}/__orvane/agent`)).json();
      assert.equal(failed.step, 'failed');
      assert.equal(failed.agent, 'claude');
      assert.equal(failed.error, error);
      await panel.getByRole('button', { name: 'Cancel' }).click();
      await panel.getByRole('button', { name: /^Connect Gemini/ }).waitFor({ timeout: 15000 });
      const idle = await (await fetch(`${app.origin}/__orvane/agent`)).json();
      assert.equal(idle.step, 'idle');
    });
  });

  it('signs in with a provider through the system browser’s round trip and the app’s return page', async () => {
    await withDiagnostics('desktop-sign-in', async () => {
      await context.clearCookies();
      await page.goto(`${app.origin}/login`);
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      // In the app the provider page opens in the system browser; here the tab goes there itself.
      await page.waitForURL((url) => url.pathname === '/dev/oauth/authorize', { timeout: 15000 });
      await page.getByRole('button', { name: 'Approve' }).click();
      await page.waitForURL((url) => url.pathname === '/oauth/desktop', { timeout: 15000 });
      assert.match(await page.content(), /Signed in to Orvane/);
      const code = new URL(page.url()).searchParams.get('code');
      assert.match(code, /^[A-Za-z0-9_-]+$/);
      // What the app does with the main window on that visit: it sends it to the sign-in screen with the code.
      await page.goto(`${app.origin}/login?desktopCode=${code}`);
      await page.waitForURL((url) => url.pathname === '/dashboard', { timeout: 15000 });
      await page.locator('#current-user', { hasText: kDemoEmail }).waitFor({ timeout: 15000 });
      assert.equal(await page.evaluate(() => sessionStorage.getItem('orvane.desktopOAuthVerifier')), null);
    });
  });
});
