import { useMutation, useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { apiRequest } from '../api/apiRequest';
import { QueryKeys } from '../api/queryKeys';
import { ServicePath } from '../api/serviceContract';
import { Screen } from '../components/Screen';
import { Spinner } from '../components/Spinner';
import { ProjectLiveProvider, useLiveActivity, useLiveConnected, useLiveStreams } from '../live/ProjectLive';
import type { ActivityEntry, StreamEntry } from '../live/reducer';
import { roleLabel } from '../live/labels';
import { Link } from '../router';

interface Project {
  id: string;
  name: string;
  description?: string | null;
  phase?: string | null;
  status?: string | null;
}

interface Conversation {
  id: string;
  title?: string;
}

interface Message {
  id: string;
  role?: string | null;
  content?: string;
  createdAt?: string;
}

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

function since(startedAt: string, now: number): string {
  const started = Date.parse(startedAt);
  if (Number.isNaN(started)) return '';
  const seconds = Math.max(0, Math.round((now - started) / 1000));
  if (seconds < 60) return `for ${seconds} s`;
  return `for ${Math.floor(seconds / 60)} min`;
}

function planStepText(step: unknown): string {
  if (typeof step === 'string') return step;
  if (step && typeof step === 'object' && 'title' in step && typeof step.title === 'string') return step.title;
  return '';
}

function AgentAtWork({ runId, entry, now }: { runId: string; entry: ActivityEntry; now: number }) {
  const plan = Array.isArray(entry.plan) ? entry.plan.map(planStepText).filter((text) => text !== '') : [];
  return (
    <li className="work" data-run={runId}>
      <div className="work-head">
        <Spinner />
        <strong className="work-role">{entry.label}</strong>
        <span className="work-detail">{entry.detail}</span>
        <span className="work-time">{since(entry.startedAt, now)}</span>
      </div>
      {plan.length > 0 && (
        <ol className="work-plan" aria-label={`${entry.label}’s plan`}>
          {plan.map((text, index) => (
            <li
              key={`${index}-${text}`}
              className={index < entry.currentStep ? 'plan-done' : index === entry.currentStep ? 'plan-current' : ''}
              aria-current={index === entry.currentStep ? 'step' : undefined}
            >
              {text}
            </li>
          ))}
        </ol>
      )}
      {entry.steps.length > 0 && (
        <ul className="work-steps" aria-label={`${entry.label}’s recent steps`}>
          {entry.steps.map((step, index) => (
            <li key={`${index}-${step.at}-${step.title}`} className="work-step">
              <span className="work-step-mark" aria-hidden="true">
                {step.status ? '✓' : '…'}
              </span>
              {step.title || step.kind}
              {step.status && <span className="work-step-status"> · {step.status}</span>}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

function WorkingNow() {
  const activity = useLiveActivity();
  const now = useNow(1000);
  const runs = Object.entries(activity);
  if (runs.length === 0) {
    return <p className="status-line">Nobody is working on this project right now.</p>;
  }
  return (
    <ul id="live-activity" className="work-list">
      {runs.map(([runId, entry]) => (
        <AgentAtWork key={runId} runId={runId} entry={entry} now={now} />
      ))}
    </ul>
  );
}

function StreamingAnswer({ entry }: { entry: StreamEntry }) {
  return (
    <li className="message message-live">
      <span className="message-role">{roleLabel(entry.role)}</span>
      <p className="message-text">
        {entry.text}
        <span className="caret" aria-hidden="true" />
      </p>
    </li>
  );
}

function Answers({ projectId }: { projectId: string }) {
  const streams = Object.entries(useLiveStreams());
  const conversations = useQuery({
    queryKey: QueryKeys.projectPart(projectId, 'conversations'),
    queryFn: () => apiRequest<Conversation[]>(ServicePath.projectConversations(projectId)),
    meta: { silent: true },
  });
  const conversationId = Array.isArray(conversations.data) ? conversations.data[0]?.id : undefined;
  const messages = useQuery({
    queryKey: QueryKeys.conversationMessages(projectId, conversationId ?? ''),
    queryFn: () => apiRequest<Message[]>(ServicePath.conversationMessages(projectId, conversationId ?? '')),
    enabled: conversationId !== undefined,
    meta: { silent: true },
  });
  const recent = Array.isArray(messages.data) ? messages.data.slice(-6).reverse() : [];

  return (
    <>
      {streams.length > 0 && (
        <ul id="live-answers" className="message-list" aria-live="polite">
          {streams.map(([runId, entry]) => (
            <StreamingAnswer key={runId} entry={entry} />
          ))}
        </ul>
      )}
      {recent.length > 0 && (
        <ul id="recent-answers" className="message-list">
          {recent.map((message) => (
            <li key={message.id} className="message">
              <span className="message-role">{roleLabel(message.role)}</span>
              <p className="message-text">{message.content}</p>
            </li>
          ))}
        </ul>
      )}
      {streams.length === 0 && recent.length === 0 && (
        <p className="status-line">{messages.isPending && conversationId ? 'Loading answers…' : 'No answers yet.'}</p>
      )}
    </>
  );
}

function ConnectionState() {
  const connected = useLiveConnected();
  return (
    <span id="live-connection" className={connected ? 'live live-on' : 'live'} role="status">
      {connected ? 'Live' : 'Connecting…'}
    </span>
  );
}

function AskTheTeam({ projectId }: { projectId: string }) {
  const start = useMutation({
    mutationFn: () =>
      apiRequest(ServicePath.projectAgentRuns(projectId), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ prompt: 'Give me a status update.' }),
      }),
  });
  return (
    <button type="button" className="button" disabled={start.isPending} onClick={() => start.mutate()}>
      {start.isPending ? 'Asking…' : 'Ask for a status update'}
    </button>
  );
}

function ProjectBody({ projectId }: { projectId: string }) {
  const project = useQuery({
    queryKey: QueryKeys.project(projectId),
    queryFn: () => apiRequest<Project>(ServicePath.project(projectId)),
  });
  const name = project.data?.name ?? (project.isError ? 'Project' : 'Loading…');
  return (
    <Screen
      id="project"
      title={name}
      documentTitle={`${project.data?.name ?? 'Project'} · Orvane`}
      lead={
        project.isError
          ? 'This project couldn’t be loaded.'
          : project.data?.description || (project.isPending ? 'Loading the project…' : 'No description.')
      }
      wide
    >
      <div className="project-bar">
        <ConnectionState />
        {project.data?.phase && <span className="tag">{project.data.phase.toLowerCase()}</span>}
        <AskTheTeam projectId={projectId} />
      </div>
      <div className="columns">
        <section className="card" aria-labelledby="working-title">
          <h2 id="working-title" className="section-title">
            Working now
          </h2>
          <WorkingNow />
        </section>
        <section className="card" aria-labelledby="answers-title">
          <h2 id="answers-title" className="section-title">
            Answers
          </h2>
          <Answers projectId={projectId} />
        </section>
      </div>
      <p className="footer-link">
        <Link to="/dashboard">All projects</Link>
      </p>
    </Screen>
  );
}

export function ProjectScreen({ projectId }: { projectId: string }) {
  return (
    <ProjectLiveProvider projectId={projectId}>
      <ProjectBody projectId={projectId} />
    </ProjectLiveProvider>
  );
}
