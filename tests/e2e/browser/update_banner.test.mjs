// The update banner against the real executable and a signed update feed over https: the app starts with nothing
// newer in the feed, a newer UI build is published while it runs, a later update cycle (the pause between cycles
// shortened through ORVANE_UPDATE_PAUSE_SECONDS) downloads it, the banner's own five-minute poll comes due (the
// page's clock is moved on, as after a laptop lid was closed) and offers Reload, and the reloaded page is the new
// build.
//
// Run: ORVANE_EXECUTABLE=/path/to/orvane node --test tests/e2e/browser/
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { eventually, startAppInChromium, stopAll } from './support.mjs';
import { embeddedBuild, markerSelector, startSignedFeed } from './update_feed.mjs';

const updateStatus = async (app) => (await fetch(`${app.origin}/__orvane/updates`)).json();

describe('the update banner with a UI build published while the app runs', { timeout: 150000 }, () => {
  let app;
  let feed;
  let page;

  before(async () => {
    feed = await startSignedFeed();
    // The feed offers the very build the app carries: the launch check finds nothing to do.
    feed.publish(embeddedBuild());
    ({ app, page } = await startAppInChromium({
      serviceArgs: ['--event-interval-ms', '0'],
      env: { ...feed.env, ORVANE_UPDATE_PAUSE_SECONDS: '2' },
    }));
    // The page's timers run as usual until the test moves its clock on.
    await page.clock.install();
  });

  after(stopAll);

  it('offers Reload once a later cycle has the build, and the page then serves it', async () => {
    await eventually(async () => ((await updateStatus(app)).checking ? undefined : true), 30000, 'the launch check did not end');
    assert.deepEqual(await updateStatus(app), { checking: false, ui: null, app: null }, app.stderrTail());

    await page.goto(app.origin);
    await page.getByRole('heading', { level: 1, name: 'Orvane' }).waitFor({ timeout: 15000 });
    const banner = page.getByRole('region', { name: 'A new version of Orvane is ready' });
    assert.equal(await banner.count(), 0);
    assert.equal(await page.locator('meta[name="orvane-e2e-build"]').count(), 0);

    const build = embeddedBuild() + 1;
    feed.publish(build);
    const waiting = await eventually(
      async () => {
        const status = await updateStatus(app);
        return status.ui === build ? status : undefined;
      },
      60000,
      `no later update cycle downloaded build ${build}:\n${app.stderrTail()}`,
    );
    assert.deepEqual(waiting, { checking: false, ui: build, app: null });
    assert.match(app.stderrTail(), new RegExp(`orvane: UI build ${build} downloaded`));
    // Waiting is not applied: pages are still the old build until the user chooses to reload.
    assert.notEqual((await (await fetch(`${app.origin}/ui-version.json`)).json()).build, build);

    // The banner read the status when the page opened; its next poll is five minutes later.
    assert.equal(await banner.count(), 0);
    await page.clock.fastForward('05:00');
    await banner.waitFor({ timeout: 15000 });
    await banner.getByText("Reload to get the latest screens. Save anything you're typing first.").waitFor();

    const applied = page.waitForResponse((response) => response.url().endsWith('/__orvane/updates/apply?kind=ui'));
    await banner.getByRole('button', { name: 'Reload' }).click();
    assert.equal((await applied).status(), 204);
    await page.locator(markerSelector(build)).waitFor({ state: 'attached', timeout: 15000 });
    await page.getByRole('heading', { level: 1, name: 'Orvane' }).waitFor({ timeout: 15000 });
    assert.equal(await banner.count(), 0);
    assert.deepEqual(await updateStatus(app), { checking: false, ui: null, app: null });
    assert.equal((await (await fetch(`${app.origin}/ui-version.json`)).json()).build, build);
  });
});
