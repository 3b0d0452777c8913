// The launch gate against the real executable and a signed update feed over https (a test certificate authority
// trusted through SSL_CERT_FILE): the launch check finds a newer UI build, the gate of the web client in the app's
// own window applies it, and from then on every page, Chromium's too, is that build.
//
// Run: ORVANE_EXECUTABLE=/path/to/orvane node --test tests/e2e/browser/
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startAppInChromium, stopAll } from './support.mjs';
import { embeddedBuild, markerSelector, startSignedFeed } from './update_feed.mjs';

describe('the launch gate with a UI build waiting', { timeout: 120000 }, () => {
  let app;
  let page;
  let build;

  before(async () => {
    // The build the app carries, one number higher and marked, is what the feed offers.
    const feed = await startSignedFeed();
    build = embeddedBuild() + 1;
    feed.publish(build);

    ({ app, page } = await startAppInChromium({ serviceArgs: ['--event-interval-ms', '0'], env: feed.env }));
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
    assert.equal(await page.locator(markerSelector(build)).count(), 1);
    // Nothing is waiting any more, so this page's own gate lets the start screen show at once.
    await page.getByRole('heading', { level: 1, name: 'Orvane' }).waitFor({ timeout: 15000 });
    assert.deepEqual(applies, []);
  });
});
