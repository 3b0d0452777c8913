// The web client's own screens in Chromium, served by the real Orvane executable and relayed to the development
// service: a project whose team is at work (also across a service restart), a permission request answered from its
// card, a computer paired by its code, and the desktop sign-in through the stand-in provider.
//
// Run: ORVANE_EXECUTABLE=/path/to/orvane node --test tests/e2e/browser/
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { kDemoEmail } from '../../../devservice/lib/demo_data.js';
import {
  signInThroughRelay,
  startAppInChromium,
  startDevService,
  stopAll,
  withDiagnostics as diagnosed,
} from './support.mjs';

const SERVICE_ARGS = ['--event-interval-ms', '0', '--keepalive-ms', '2000'];

let session = {};
let service;
let app;
let context;
let page;
const withDiagnostics = (name, check) => diagnosed(session, 'orvane-webclient', name, check);

async function serviceCall(method, path, { body, token } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const response = await fetch(service.origin + path, { method, headers, body: body && JSON.stringify(body) });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path} answered ${response.status}: ${text}`);
  return text ? JSON.parse(text).data : null;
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

  it('answers a permission request from its card', async () => {
    await withDiagnostics('permission', async () => {
      const pairing = await serviceCall('POST', '/api/v1/agent-bridge/pairings', { body: { deviceName: 'build-box', agent: 'codex' } });
      // Approve the pairing in the browser, as the manual pairing screen does.
      await page.goto(`${app.origin}/connect-agent?code=${pairing.userCode.toLowerCase().replace('-', ' ')}`);
      await page.waitForURL((url) => url.search === `?code=${pairing.userCode}`);
      await page.getByText('Connect “build-box”?').waitFor({ timeout: 15000 });
      await page.getByRole('button', { name: 'Connect this machine' }).click();
      await page.getByText('build-box is paired.').waitFor({ timeout: 15000 });
      const { deviceId, deviceToken } = await serviceCall('GET', `/api/v1/agent-bridge/pairings/${pairing.userCode}/status`, {
        token: pairing.secret,
      });
      await serviceCall('POST', `/api/v1/agent-bridge/devices/${deviceId}/heartbeat`, { body: { activeJobs: 1 }, token: deviceToken });
      await page.getByText('Online').waitFor({ timeout: 15000 });

      const request = await serviceCall('POST', '/api/v1/agent-bridge/permissions', {
        token: deviceToken,
        body: { kind: 'execute', agentName: 'Codex', title: 'Run the tests', detail: 'npm test -- --runInBand' },
      });
      await page.goto(`${app.origin}/agents`);
      const region = page.getByRole('region', { name: 'Your agent is waiting for approval' });
      await region.getByText('Codex wants to run a command on your computer').waitFor({ timeout: 15000 });
      await region.getByText('On build-box. It waits for your answer.').waitFor();
      await region.getByText('npm test -- --runInBand').waitFor();
      await region.getByRole('button', { name: 'Allow', exact: true }).click();
      await region.waitFor({ state: 'detached', timeout: 15000 });
      const answered = await serviceCall('GET', `/api/v1/agent-bridge/permissions/${request.requestId}`, { token: deviceToken });
      assert.equal(answered.status, 'allowed');
      // The organisation's computers list it as online.
      await page.locator('#device-list .device', { hasText: 'build-box' }).getByText(/Online/).waitFor();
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
