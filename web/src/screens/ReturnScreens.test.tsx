import { cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { emptyResponse, fakeFetch, jsonResponse, nextTurn, requestLines } from '../testing/fakeFetch';
import { githubOutcome, paymentOutcome } from './ReturnResult';

const ME = {
  data: {
    id: 'usr_demo',
    email: 'demo@orvane.dev',
    organization: { id: 'org_demo', name: 'Acme Team', plan: 'free' },
  },
  meta: { sessionExpiresAt: '2030-01-01T00:00:00.000Z' },
};

function renderAt(path: string) {
  window.history.replaceState(null, '', path);
  return render(<App desktopHooks={false} />);
}

function resultText(): string | null | undefined {
  return document.getElementById('return-result')?.textContent;
}

afterEach(async () => {
  cleanup();
  await nextTurn();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('return outcomes', () => {
  it.each([
    ['checkout=success', 'Payment complete'],
    ['checkout=cancel', 'Checkout canceled'],
    ['status=succeeded', 'Payment complete'],
    ['status=pending', 'Payment processing'],
    ['status=failed', 'Payment failed'],
    ['status=canceled', 'Checkout canceled'],
    // The payment's status is the later word on a checkout.
    ['checkout=success&status=failed', 'Payment failed'],
    ['checkout=cancel&status=succeeded', 'Payment complete'],
    ['checkout=maybe', null],
    ['status=constructor', null],
    ['', null],
  ])('reads %j as %s', (query, heading) => {
    expect(paymentOutcome(new URLSearchParams(query))?.heading ?? null).toBe(heading);
  });

  it('names a well-formed payment reference and ignores anything else in its place', () => {
    expect(paymentOutcome(new URLSearchParams('checkout=success&payment=pay_ABC123'))?.detail).toMatch(
      / Reference: pay_ABC123\.$/,
    );
    expect(paymentOutcome(new URLSearchParams('checkout=success&payment=pay_<img>'))?.detail).not.toMatch(/Reference/);
  });

  it.each([
    ['github=connected', 'GitHub connected', 'Your repositories are ready to use.'],
    ['github=requested', 'GitHub access requested', 'An owner of the GitHub organisation needs to approve the request.'],
    ['github=error&reason=The+app+was+suspended.', 'GitHub couldn’t be connected', 'The app was suspended.'],
    ['github=error&reason=%20', 'GitHub couldn’t be connected', 'Please try again.'],
  ])('reads %j as %s', (query, heading, detail) => {
    expect(githubOutcome(new URLSearchParams(query))).toMatchObject({ heading, detail });
  });
});

describe('billing screen', () => {
  it('shows the checkout’s outcome and the organisation’s plan from the service', async () => {
    const fetch = fakeFetch(() => jsonResponse(200, ME));
    renderAt('/billing?checkout=success&payment=pay_ABC123');

    expect(resultText()).toContain('Payment complete');
    expect(resultText()).toContain('pay_ABC123');
    await waitFor(() => expect(document.getElementById('billing-plan')?.textContent).toBe('Acme Team is on the Free plan.'));
    expect(requestLines(fetch)).toEqual(['GET /api/v1/auth/me']);
    // The way to upgrade leads here.
    expect(document.getElementById('plans')).not.toBeNull();
  });

  it('sends a signed-out visitor to sign in and back to the same outcome', async () => {
    const fetch = fakeFetch(() => emptyResponse(401));
    renderAt('/billing?status=pending');

    await waitFor(() =>
      expect(window.location.pathname + window.location.search).toBe('/login?next=%2Fbilling%3Fstatus%3Dpending'),
    );
    expect(requestLines(fetch)).toEqual(['GET /api/v1/auth/me', 'POST /api/v1/auth/refresh']);
  });
});

describe('onboarding screen', () => {
  it('shows what connecting GitHub came to, and whose workspace is being set up', async () => {
    fakeFetch(() => jsonResponse(200, ME));
    renderAt('/onboarding?github=connected');

    expect(resultText()).toBe('GitHub connectedYour repositories are ready to use.');
    await waitFor(() =>
      expect(document.getElementById('onboarding-workspace')?.textContent).toBe(
        'Setting up Acme Team for demo@orvane.dev.',
      ),
    );
  });

  it('shows a checkout’s outcome too, and nothing when the query says nothing it knows', () => {
    fakeFetch(() => new Promise<Response>(() => {}));
    renderAt('/onboarding?checkout=cancel');
    expect(resultText()).toContain('Checkout canceled');
    cleanup();
    renderAt('/onboarding?github=maybe');
    expect(document.getElementById('return-result')).toBeNull();
  });
});
