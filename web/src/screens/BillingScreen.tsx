import { useMutation, useQuery } from '@tanstack/react-query';
import { currentUserQuery } from '../api/currentUser';
import type { ServiceUser } from '../api/serviceContract';
import { Screen } from '../components/Screen';
import { openOutside, startCheckout } from '../desktop/handOffs';
import { Link, useSearch } from '../router';
import { paymentOutcome, ReturnResult } from './ReturnResult';

function planName(user: ServiceUser): string {
  const plan = user.organization?.plan?.trim();
  if (!plan) return 'an unknown';
  return plan.charAt(0).toUpperCase() + plan.slice(1);
}

function Upgrade() {
  const checkout = useMutation({
    mutationFn: () => startCheckout('pro', 'billing'),
    onSuccess: openOutside,
  });
  return (
    <div className="actions">
      <button type="button" className="button button-primary" disabled={checkout.isPending} onClick={() => checkout.mutate()}>
        {checkout.isPending ? 'Opening checkout…' : 'Upgrade to Pro'}
      </button>
    </div>
  );
}

function Plan() {
  const me = useQuery(currentUserQuery);
  if (me.isPending) return <p className="status-line">Loading your plan…</p>;
  if (me.isError) return <p className="status-line">Your plan couldn’t be loaded.</p>;
  const organization = me.data.organization?.name ?? 'Your organisation';
  return (
    <>
      <p id="billing-plan" className="status-line">
        {organization} is on the <strong>{planName(me.data)}</strong> plan.
      </p>
      {me.data.organization?.plan !== 'pro' && <Upgrade />}
    </>
  );
}

export function BillingScreen() {
  const search = useSearch();
  return (
    <Screen id="billing" title="Billing" lead="Your plan and payments">
      <ReturnResult outcome={paymentOutcome(new URLSearchParams(search))} />
      <section id="plans" className="panel" aria-label="Plan">
        <Plan />
      </section>
      <p className="footer-link">
        <Link to="/dashboard">Go to the dashboard</Link>
      </p>
    </Screen>
  );
}
