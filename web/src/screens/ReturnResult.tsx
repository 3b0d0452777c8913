// What the user comes back to after a trip outside the app (checkout,
// connecting GitHub). The desktop app passes the outcome on in the query of
// /billing, /onboarding or /dashboard; only values it accepts arrive here, but
// anything else is ignored all the same.

export interface ReturnOutcome {
  tone: 'success' | 'pending' | 'failure';
  heading: string;
  detail: string;
}

const PAYMENT_COMPLETE: ReturnOutcome = {
  tone: 'success',
  heading: 'Payment complete',
  detail: 'Thank you. Your plan is updated as soon as the payment is booked.',
};
const PAYMENT_PENDING: ReturnOutcome = {
  tone: 'pending',
  heading: 'Payment processing',
  detail: 'Your plan is updated once the payment goes through.',
};
const PAYMENT_FAILED: ReturnOutcome = {
  tone: 'failure',
  heading: 'Payment failed',
  detail: 'You were not charged. Please try again or use another payment method.',
};
const CHECKOUT_CANCELED: ReturnOutcome = {
  tone: 'failure',
  heading: 'Checkout canceled',
  detail: 'You were not charged.',
};

const BY_STATUS = new Map([
  ['succeeded', PAYMENT_COMPLETE],
  ['pending', PAYMENT_PENDING],
  ['failed', PAYMENT_FAILED],
  ['canceled', CHECKOUT_CANCELED],
]);
const BY_CHECKOUT = new Map([
  ['success', PAYMENT_COMPLETE],
  ['cancel', CHECKOUT_CANCELED],
]);

/**
 * The outcome of a checkout: the payment's `status` when there is one (it is
 * the later word), else how the checkout page was left.
 */
export function paymentOutcome(params: URLSearchParams): ReturnOutcome | null {
  const outcome = BY_STATUS.get(params.get('status') ?? '') ?? BY_CHECKOUT.get(params.get('checkout') ?? '');
  if (!outcome) return null;
  const payment = params.get('payment');
  return payment && /^pay_\w+$/.test(payment)
    ? { ...outcome, detail: `${outcome.detail} Reference: ${payment}.` }
    : outcome;
}

/** The outcome of connecting GitHub. */
export function githubOutcome(params: URLSearchParams): ReturnOutcome | null {
  switch (params.get('github')) {
    case 'connected':
      return { tone: 'success', heading: 'GitHub connected', detail: 'Your repositories are ready to use.' };
    case 'requested':
      return {
        tone: 'pending',
        heading: 'GitHub access requested',
        detail: 'An owner of the GitHub organisation needs to approve the request.',
      };
    case 'error': {
      const reason = params.get('reason')?.trim();
      return { tone: 'failure', heading: 'GitHub couldn’t be connected', detail: reason || 'Please try again.' };
    }
    default:
      return null;
  }
}

export function ReturnResult({ outcome }: { outcome: ReturnOutcome | null }) {
  if (!outcome) return null;
  return (
    <div id="return-result" className={`result result-${outcome.tone}`} role="status">
      <strong className="result-heading">{outcome.heading}</strong>
      <span className="result-detail">{outcome.detail}</span>
    </div>
  );
}
