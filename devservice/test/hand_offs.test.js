// The stand-in outside flows: each start answers a page here whose buttons send the browser back to the desktop
// app's return pages, with what the app passes on to the web client.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { client, pkcePair, request, startService } from '../test_support/helpers.js';

// Opens the page of a start's answer and presses one of its buttons; answers where the browser is sent.
async function follow(port, url, choice) {
  const { pathname, search } = new URL(url);
  const pageAnswer = await request(port, 'GET', pathname + search);
  assert.equal(pageAnswer.status, 200);
  const token = /name=token value="([^"]+)"/.exec(pageAnswer.text)[1];
  const form = new URLSearchParams({ token, choice }).toString();
  const answer = await request(port, 'POST', '/dev/hand-off', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form,
  });
  return answer.status === 302 ? answer.headers.location : answer.status;
}

test('checkout and the GitHub installation come back to the app’s return pages', async () => {
  const { port, close } = await startService();
  try {
    const tab = client(port);
    await tab.signIn();
    const checkout = await tab.post('/api/v1/billing/checkout', { plan: 'pro', desktopPort: 47823, returnTo: 'billing' });
    assert.equal(checkout.status, 200);
    assert.match(
      await follow(port, checkout.json.data.url, 'continue'),
      /^http:\/\/127\.0\.0\.1:47823\/return\/billing\?checkout=success&payment=pay_[0-9a-f]{12}&provider=whop$/,
    );
    const cancelled = await tab.post('/api/v1/billing/checkout', { plan: 'pro', desktopPort: 5000, returnTo: 'onboarding' });
    assert.equal(await follow(port, cancelled.json.data.url, 'cancel'), 'http://127.0.0.1:5000/return/onboarding?checkout=cancel');

    const github = await tab.post('/api/v1/integrations/github/installations', { desktopPort: 47823, returnTo: '/onboarding' });
    assert.equal(
      await follow(port, github.json.data.url, 'continue'),
      'http://127.0.0.1:47823/return/github?github=connected&page=%2Fonboarding',
    );
    // A page is used once.
    assert.equal((await request(port, 'GET', new URL(github.json.data.url).pathname + new URL(github.json.data.url).search)).status, 404);

    for (const [path, body] of [
      ['/api/v1/billing/checkout', { plan: 'pro', desktopPort: 0, returnTo: 'billing' }],
      ['/api/v1/billing/checkout', { plan: 'pro', desktopPort: 47823, returnTo: 'github' }],
      ['/api/v1/integrations/github/installations', { desktopPort: 47823, returnTo: 'https://evil.example' }],
    ]) {
      assert.equal((await tab.post(path, body)).status, 400, `${path} ${JSON.stringify(body)}`);
    }
  } finally {
    await close();
  }
});

test('OpenRouter comes back with a code that only this verifier redeems, once', async () => {
  const { port, close } = await startService();
  try {
    const tab = client(port);
    await tab.signIn();
    const { verifier, challenge } = pkcePair();
    const started = await tab.post('/api/v1/model-providers/openrouter/start', {
      callbackUrl: 'http://127.0.0.1:47823/return/onboarding',
      codeChallenge: challenge,
      codeChallengeMethod: 'S256',
    });
    assert.equal(started.status, 200);
    const back = new URL(await follow(port, started.json.data.url, 'continue'));
    assert.equal(`${back.origin}${back.pathname}`, 'http://127.0.0.1:47823/return/onboarding');
    const code = back.searchParams.get('code');
    assert.match(code, /^[A-Za-z0-9_-]{43}$/);

    const other = pkcePair();
    assert.equal((await tab.post('/api/v1/model-providers/openrouter/exchange', { code, verifier: other.verifier })).status, 400);
    const again = await tab.post('/api/v1/model-providers/openrouter/start', {
      callbackUrl: 'http://127.0.0.1:47823/return/onboarding',
      codeChallenge: challenge,
      codeChallengeMethod: 'S256',
    });
    const secondCode = new URL(await follow(port, again.json.data.url, 'continue')).searchParams.get('code');
    const exchanged = await tab.post('/api/v1/model-providers/openrouter/exchange', { code: secondCode, verifier });
    assert.equal(exchanged.status, 200);
    assert.deepEqual(exchanged.json.data, { provider: 'openrouter', connected: true });
    assert.equal((await tab.post('/api/v1/model-providers/openrouter/exchange', { code: secondCode, verifier })).status, 400);

    const elsewhere = await tab.post('/api/v1/model-providers/openrouter/start', {
      callbackUrl: 'https://evil.example/return/onboarding',
      codeChallenge: challenge,
      codeChallengeMethod: 'S256',
    });
    assert.equal(elsewhere.status, 400);
  } finally {
    await close();
  }
});
