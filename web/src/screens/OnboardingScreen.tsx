import { useQuery } from '@tanstack/react-query';
import { currentUserQuery } from '../api/currentUser';
import { Link, useSearch } from '../router';
import { githubOutcome, paymentOutcome, ReturnResult } from './ReturnResult';
import { useTitle } from './useTitle';

function Workspace() {
  const me = useQuery(currentUserQuery);
  if (me.isPending) return <p className="status-line">Loading your workspace…</p>;
  if (me.isError) return <p className="status-line">Your workspace couldn’t be loaded.</p>;
  return (
    <p id="onboarding-workspace" className="status-line">
      Setting up <strong>{me.data.organization?.name ?? 'your workspace'}</strong> for {me.data.email}.
    </p>
  );
}

export function OnboardingScreen() {
  useTitle('Get started · Orvane');
  const params = new URLSearchParams(useSearch());
  return (
    <main className="screen" aria-labelledby="onboarding-title">
      <div className="accent" aria-hidden="true" />
      <h1 id="onboarding-title" className="title">
        Get started
      </h1>
      <p className="status">Connect your tools, then open your projects.</p>
      <ReturnResult outcome={githubOutcome(params) ?? paymentOutcome(params)} />
      <section className="panel" aria-label="Workspace">
        <Workspace />
      </section>
      <p className="footer-link">
        <Link to="/dashboard">Continue to the dashboard</Link>
      </p>
    </main>
  );
}
