import { useQuery } from '@tanstack/react-query';
import { currentUserQuery } from '../api/currentUser';
import type { ServiceUser } from '../api/serviceContract';
import { Link, useSearch } from '../router';
import { paymentOutcome, ReturnResult } from './ReturnResult';
import { useTitle } from './useTitle';

function planName(user: ServiceUser): string {
  const plan = user.organization?.plan?.trim();
  if (!plan) return 'an unknown';
  return plan.charAt(0).toUpperCase() + plan.slice(1);
}

function Plan() {
  const me = useQuery(currentUserQuery);
  if (me.isPending) return <p className="status-line">Loading your plan…</p>;
  if (me.isError) return <p className="status-line">Your plan couldn’t be loaded.</p>;
  const organization = me.data.organization?.name ?? 'Your organisation';
  return (
    <p id="billing-plan" className="status-line">
      {organization} is on the <strong>{planName(me.data)}</strong> plan.
    </p>
  );
}

export function BillingScreen() {
  useTitle('Billing · Orvane');
  const search = useSearch();
  return (
    <main className="screen" aria-labelledby="billing-title">
      <div className="accent" aria-hidden="true" />
      <h1 id="billing-title" className="title">
        Billing
      </h1>
      <p className="status">Your plan and payments</p>
      <ReturnResult outcome={paymentOutcome(new URLSearchParams(search))} />
      <section id="plans" className="panel" aria-label="Plan">
        <Plan />
      </section>
      <p className="footer-link">
        <Link to="/dashboard">Go to the dashboard</Link>
      </p>
    </main>
  );
}
