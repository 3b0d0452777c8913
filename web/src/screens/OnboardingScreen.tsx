import { useMutation, useQuery } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { currentUserQuery } from '../api/currentUser';
import { Screen } from '../components/Screen';
import { AgentPanel } from '../desktop/AgentPanel';
import { finishOpenRouter, openOutside, startChatGptKey, startGitHubInstallation, startOpenRouter } from '../desktop/handOffs';
import { Link, navigate, useSearch } from '../router';
import { githubOutcome, paymentOutcome, ReturnResult } from './ReturnResult';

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

function Connections() {
  const github = useMutation({ mutationFn: () => startGitHubInstallation('/onboarding'), onSuccess: openOutside });
  const chatgpt = useMutation({ mutationFn: () => startChatGptKey('onboarding'), onSuccess: openOutside });
  const openRouter = useMutation({ mutationFn: startOpenRouter, onSuccess: openOutside });
  return (
    <div className="actions actions-wrap">
      <button type="button" className="button" disabled={github.isPending} onClick={() => github.mutate()}>
        Connect GitHub
      </button>
      <button type="button" className="button" disabled={chatgpt.isPending} onClick={() => chatgpt.mutate()}>
        Use a ChatGPT key
      </button>
      <button type="button" className="button" disabled={openRouter.isPending} onClick={() => openRouter.mutate()}>
        Connect OpenRouter
      </button>
    </div>
  );
}

/** A model provider's code that came back to this screen: handed to the service once, then dropped from the address. */
function useReturnedProviderCode(code: string | null) {
  const exchange = useMutation({
    mutationFn: finishOpenRouter,
    meta: { silent: true },
    onSettled: () => navigate('/onboarding', { replace: true }),
  });
  const run = exchange.mutate;
  const handled = useRef<string | null>(null);
  useEffect(() => {
    if (!code || handled.current === code) return;
    handled.current = code;
    run(code);
  }, [code, run]);
  return exchange;
}

export function OnboardingScreen() {
  const params = new URLSearchParams(useSearch());
  const exchange = useReturnedProviderCode(params.get('code'));
  return (
    <Screen id="onboarding" title="Get started" documentTitle="Get started · Orvane" lead="Connect your tools, then open your projects.">
      <ReturnResult outcome={githubOutcome(params) ?? paymentOutcome(params)} />
      {exchange.isSuccess && (
        <ReturnResult
          outcome={{ tone: 'success', heading: 'OpenRouter connected', detail: 'Your agents can use its models now.' }}
        />
      )}
      {exchange.isError && (
        <ReturnResult
          outcome={{
            tone: 'failure',
            heading: 'OpenRouter couldn’t be connected',
            detail: exchange.error instanceof Error ? exchange.error.message : 'Please try again.',
          }}
        />
      )}
      <section className="panel" aria-label="Workspace">
        <Workspace />
      </section>
      <section className="card" aria-labelledby="onboarding-agent-title">
        <h2 id="onboarding-agent-title" className="section-title">
          Your coding agent
        </h2>
        <AgentPanel />
      </section>
      <section className="card" aria-labelledby="onboarding-tools-title">
        <h2 id="onboarding-tools-title" className="section-title">
          Tools and models
        </h2>
        <Connections />
      </section>
      <p className="footer-link">
        <Link to="/dashboard">Continue to the dashboard</Link>
      </p>
    </Screen>
  );
}
