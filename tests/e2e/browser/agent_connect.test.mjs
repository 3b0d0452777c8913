// Connecting an agent from the web client's panel in Chromium, against the real executable with a local Node.js
// mirror and a one-package npm registry whose Codex is a fake: the checklist walks to running, and the pairing code
// the bridge prints is approved by the page's own background watcher.
//
// Run: ORVANE_EXECUTABLE=/path/to/orvane node --test tests/e2e/browser/
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  orvaneExecutable,
  repositoryRoot,
  signInThroughRelay,
  startAppInChromium,
  startHelper,
  stopAll,
  temporaryDirectory,
} from './support.mjs';

describe('connecting an agent from the panel', { timeout: 300000 }, () => {
  let service;
  let app;
  let page;

  before(async () => {
    const [, mirror, sha] = await startHelper(
      join(repositoryRoot, 'scripts/node_mirror'),
      [join(dirname(orvaneExecutable()), 'node-mirror')],
      /^node mirror (http\S+) sha256 ([0-9a-f]+)$/,
      180000,
    );
    const [, registry] = await startHelper(
      process.execPath,
      [join(repositoryRoot, 'tests/e2e/agent/fake_registry.js')],
      /^registry (http\S+)$/,
      20000,
    );
    const npmCache = await temporaryDirectory('npm-cache');
    let context;
    ({ service, app, page, context } = await startAppInChromium({
      serviceArgs: ['--event-interval-ms', '0', '--keepalive-ms', '0'],
      env: {
        NODEJS_ORG_MIRROR: mirror,
        ORVANE_NODE_SHA256: sha,
        npm_config_registry: registry,
        npm_config_cache: npmCache,
        npm_config_update_notifier: 'false',
      },
    }));
    await signInThroughRelay(context, app.origin);
  });

  after(stopAll);

  it('walks the checklist to running, the watcher approving the pairing code', async () => {
    const firstRequest = await service.nextRequestIndex();
    await page.goto(`${app.origin}/agents`);
    const panel = page.getByRole('region', { name: 'Your agent', exact: true });
    await panel.getByRole('button', { name: /^Connect ChatGPT/ }).click();
    await panel.getByText('ChatGPT · Codex').waitFor({ timeout: 15000 });

    // Each checklist state the panel shows on the way, as the panel itself renders it.
    const seen = new Set();
    const deadline = Date.now() + 240000;
    while (Date.now() < deadline) {
      const current = await panel.locator('.checklist-current').allTextContents();
      for (const text of current) seen.add(text.replace(' (in progress)', '').trim());
      if ((await panel.getByRole('button', { name: 'Disconnect' }).count()) > 0) break;
      if ((await panel.getByRole('button', { name: 'Try again' }).count()) > 0) {
        throw new Error(`the setup failed: ${await panel.getByRole('alert').first().textContent()}`);
      }
      await page.waitForTimeout(100);
    }
    const status = await (await fetch(`${app.origin}/__orvane/agent`)).json();
    assert.equal(status.step, 'running', JSON.stringify(status));
    assert.match(status.device_id, /^dev_/);
    for (const item of ['Getting ready', 'Connecting to Orvane']) assert.ok(seen.has(item), `never showed ${item}: ${[...seen]}`);

    // The code was approved by the page, through the relay, and nothing else had to.
    const { entries } = await service.requests(firstRequest);
    const approvals = entries.filter((entry) => /\/pairings\/[A-Z0-9-]+\/approve$/.test(entry.path));
    assert.ok(
      approvals.some((entry) => entry.method === 'POST' && entry.path.startsWith('/api/v1/agent-bridge/') && entry.status === 200),
      `approvals: ${approvals.map((entry) => `${entry.path} ${entry.status}`).join(', ')}`,
    );
    // The organisation's computers now list this one, online.
    await page.locator('#device-list .device', { hasText: 'Online' }).first().waitFor({ timeout: 20000 });

    await panel.getByRole('button', { name: 'Disconnect' }).click();
    await panel.getByRole('button', { name: /^Connect Claude/ }).waitFor({ timeout: 15000 });
  });
});
