// Signing in through the real Orvane executable with a real browser: Chromium loads the web client from the app's
// loopback server, whose relay carries the sign-in to the development service and renames the session cookies
// for the plain-http origin; once the access session has ended, a reload renews it without the user noticing.
//
// Run: ORVANE_EXECUTABLE=/path/to/orvane node --test tests/e2e/browser/
//  or: node tests/e2e/browser/signin.test.mjs /path/to/orvane
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { kDemoEmail, kDemoPassword, projects } from '../../../devservice/lib/demo_data.js';
import { startAppInChromium, stopAll, withDiagnostics as diagnosed } from './support.mjs';

const SESSION_COOKIE = 'orvane_host__orvane_session';
const REFRESH_COOKIE = 'orvane_secure__orvane_refresh';
// The same cookies as the service names them; the relay renames them on the way back.
const SERVICE_SESSION_COOKIE = '__Host-orvane_session';
const SERVICE_REFRESH_COOKIE = '__Secure-orvane_refresh';

const demoProjectNames = projects
  .filter((project) => project.organizationId === 'org_demo')
  .map((project) => project.name)
  .sort();

let session = {};
let service;
let app;
let context;
let page;
const withDiagnostics = (name, check) => diagnosed(session, 'orvane-browser', name, check);

async function dashboardShown() {
  await page.waitForURL((url) => url.pathname === '/dashboard', { timeout: 15000 });
  await page.locator('#current-user').waitFor({ timeout: 15000 });
  await page.waitForFunction((count) => document.querySelectorAll('#project-list > li').length === count, demoProjectNames.length, {
    timeout: 15000,
  });
  const names = await page.locator('#project-list > li .project-name').allTextContents();
  return { user: await page.locator('#current-user').textContent(), projectNames: names.sort() };
}

describe('signing in through the desktop app', { timeout: 150000 }, () => {
  before(async () => {
    // A short access session, so that one that has ended is the normal case and not an accident.
    session = await startAppInChromium({ serviceArgs: ['--access-ttl', '3', '--event-interval-ms', '0'] });
    ({ service, app, context, page } = session);
  });

  after(stopAll);

  it('signs in with the demo account, shows the dashboard and keeps the cookies for this origin', async () => {
    await withDiagnostics('sign-in', async () => {
      const firstIndex = await service.nextRequestIndex();
      await page.goto(`${app.origin}/login`);
      await page.fill('#login-email', kDemoEmail);
      await page.fill('#login-password', kDemoPassword);
      await page.click('#login-submit');

      assert.deepEqual(await dashboardShown(), { user: kDemoEmail, projectNames: demoProjectNames });

      // The sign-in reached the service through the relay, under the service's own host name.
      const { entries } = await service.requests(firstIndex);
      const login = entries.find((entry) => entry.method === 'POST' && entry.path === '/api/v1/auth/login');
      assert.ok(login, `no sign-in reached the service: ${entries.map((e) => `${e.method} ${e.path}`).join(', ')}`);
      assert.equal(login.status, 200);
      assert.equal(login.headers.host, new URL(service.origin).host);

      const cookies = Object.fromEntries((await context.cookies()).map((cookie) => [cookie.name, cookie]));
      assert.deepEqual(Object.keys(cookies).sort(), [SESSION_COOKIE, REFRESH_COOKIE].sort());
      const host = '127.0.0.1';
      assert.deepEqual(
        [cookies[SESSION_COOKIE], cookies[REFRESH_COOKIE]].map(({ domain, path, secure, httpOnly, sameSite }) => ({
          domain,
          path,
          secure,
          httpOnly,
          sameSite,
        })),
        [
          { domain: host, path: '/', secure: false, httpOnly: true, sameSite: 'Lax' },
          { domain: host, path: '/api/v1/auth', secure: false, httpOnly: true, sameSite: 'Lax' },
        ],
      );
      // The access cookie lasts for the browser session; the refresh cookie for the refresh session.
      assert.equal(cookies[SESSION_COOKIE].expires, -1);
      assert.ok(cookies[REFRESH_COOKIE].expires > Date.now() / 1000 + 3600);
      assert.equal(await page.evaluate(() => document.cookie), '', 'the session cookies must stay out of reach of scripts');
      assert.deepEqual(session.pageErrors, []);
    });
  });

  it('renews an ended session on reload and shows the dashboard again', async () => {
    await withDiagnostics('renewal', async () => {
      assert.equal(new URL(page.url()).pathname, '/dashboard', 'the sign-in step did not leave the dashboard open');
      await service.expireSessions();
      const firstIndex = await service.nextRequestIndex();

      await page.reload();
      assert.deepEqual(await dashboardShown(), { user: kDemoEmail, projectNames: demoProjectNames });

      const { entries } = await service.requests(firstIndex);
      const lines = entries.map((entry) => `${entry.method} ${entry.path} ${entry.status}`);
      const refreshes = entries.filter((entry) => entry.path === '/api/v1/auth/refresh');
      assert.ok(refreshes.length >= 1, `no refresh reached the service: ${lines.join(', ')}`);
      for (const refresh of refreshes) {
        assert.equal(refresh.method, 'POST');
        assert.equal(refresh.status, 200, `a refresh failed: ${lines.join(', ')}`);
        // The browser's renamed refresh cookie reached the service by its real name.
        assert.ok(refresh.cookieNames.includes(SERVICE_REFRESH_COOKIE), `the refresh carried ${refresh.cookieNames}`);
      }
      assert.ok(
        entries.every((entry) => entry.cookieNames.every((name) => !name.startsWith('orvane_'))),
        'a cookie reached the service by its loopback name',
      );

      // Both dashboard calls met the ended session first and succeeded with the renewed one.
      for (const path of ['/api/v1/projects', '/api/v1/auth/me']) {
        const calls = entries.filter((entry) => entry.method === 'GET' && entry.path === path);
        const [first] = calls;
        const last = calls.at(-1);
        assert.ok(calls.length >= 2, `${path} was not repeated: ${lines.join(', ')}`);
        assert.equal(first.status, 401, `${path} did not meet the ended session: ${lines.join(', ')}`);
        // The first call may reach the service while the refresh is already under way (the dashboard's calls go
        // out together), so only the repeat is ordered: it must come after a refresh.
        assert.ok(last.index > refreshes[0].index, `${path} was not repeated after the refresh: ${lines.join(', ')}`);
        assert.equal(last.status, 200, `${path} failed after the refresh: ${lines.join(', ')}`);
        assert.ok(last.cookieNames.includes(SERVICE_SESSION_COOKIE));
      }
      assert.equal(new URL(page.url()).pathname, '/dashboard');
      assert.deepEqual(session.pageErrors, []);
    });
  });
});
