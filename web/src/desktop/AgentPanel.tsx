import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { QueryKeys } from '../api/queryKeys';
import { Spinner } from '../components/Spinner';
import {
  afterPanelFetch,
  catalogueEntry,
  checklist,
  initialPanelPoll,
  nextPanelDelay,
  offeredAgents,
  type PanelPoll,
} from './agentPanelRules';
import { ManualInstructions } from './ManualInstructions';
import { fetchAgentStatus, postAgentAction, type AgentAction, type AgentActionInput, type AgentStatus } from './localDocuments';
import { PanelText } from './texts';

function useAgentStatusPolling() {
  const [poll, setPoll] = useState<PanelPoll>(initialPanelPoll);
  const pollRef = useRef(poll);
  const readNow = useRef<() => void>(() => {});

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      clearTimeout(timer);
      const read = await fetchAgentStatus();
      if (!alive) return;
      pollRef.current = afterPanelFetch(pollRef.current, read);
      setPoll(pollRef.current);
      timer = setTimeout(() => void tick(), nextPanelDelay(pollRef.current.status));
    };
    readNow.current = () => void tick();
    void tick();
    return () => {
      alive = false;
      clearTimeout(timer);
      readNow.current = () => {};
    };
  }, []);

  return { status: poll.status, readNow: () => readNow.current() };
}

function SignInCode({ account, onSend }: { account: string; onSend: (code: string) => void }) {
  const [code, setCode] = useState('');
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const trimmed = code.trim();
    if (trimmed === '') return;
    onSend(trimmed);
    setCode('');
  };
  return (
    <form className="inline-form" onSubmit={submit} aria-label="Sign-in code">
      <input
        id="agent-sign-in-code"
        className="input"
        value={code}
        placeholder={PanelText.codePlaceholder(account)}
        aria-label={PanelText.codePlaceholder(account)}
        onChange={(event) => setCode(event.target.value)}
        autoComplete="off"
        spellCheck={false}
      />
      <button type="submit" className="button">
        {PanelText.send}
      </button>
    </form>
  );
}

function SetupProgress({ status, act }: { status: AgentStatus; act: (action: AgentAction, input?: AgentActionInput) => void }) {
  const entry = catalogueEntry(status.agent);
  const account = entry?.account ?? 'your';
  return (
    <>
      <ol className="checklist">
        {checklist(status.step, entry).map((item) => (
          <li key={item.label} className={`checklist-item checklist-${item.state}`}>
            <span className="checklist-mark" aria-hidden="true">
              {item.state === 'done' ? '✓' : item.state === 'current' ? <Spinner /> : '○'}
            </span>
            <span>{item.label}</span>
            {item.state !== 'pending' && <span className="visually-hidden">{item.state === 'done' ? ' (done)' : ' (in progress)'}</span>}
          </li>
        ))}
      </ol>
      {status.detail && <p className="agent-detail">{status.detail}</p>}
      {status.step === 'signing_in' && (
        <div className="sign-in-help">
          <p>{PanelText.finishSignIn(account)}</p>
          {status.login_url && (
            <a href={status.login_url} target="_blank" rel="noopener noreferrer">
              {PanelText.openSignIn}
            </a>
          )}
          {status.accepts_code && <SignInCode account={account} onSend={(code) => act('code', { code })} />}
        </div>
      )}
    </>
  );
}

export interface AgentPanelProps {
  /** Called once when the agent is running after the panel appeared or after a connect. */
  onConnected?: () => void;
}

/** Sets up a coding agent on this computer and shows where that stands. */
export function AgentPanel({ onConnected }: AgentPanelProps) {
  const queryClient = useQueryClient();
  const { status, readNow } = useAgentStatusPolling();
  const [actionFailed, setActionFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [manualShown, setManualShown] = useState(false);
  const armed = useRef(true);
  const onConnectedRef = useRef(onConnected);
  onConnectedRef.current = onConnected;

  const running = status !== null && status !== 'none' && status.step === 'running';
  useEffect(() => {
    if (!running || !armed.current) return;
    armed.current = false;
    void queryClient.invalidateQueries({ queryKey: QueryKeys.bridgeDevices });
    onConnectedRef.current?.();
  }, [running, queryClient]);

  const act = async (action: AgentAction, input: AgentActionInput = {}) => {
    if (action === 'connect') armed.current = true;
    setBusy(true);
    const done = await postAgentAction(action, input);
    setActionFailed(!done);
    setBusy(false);
    readNow();
  };

  if (status === null) {
    return (
      <section className="agent-panel" aria-label="Your agent" aria-busy="true">
        <p className="status-line" role="status">
          <Spinner /> {PanelText.checking}
        </p>
      </section>
    );
  }
  if (status === 'none' || status.available === false) {
    return <ManualInstructions />;
  }

  const entry = catalogueEntry(status.agent);
  let body;
  if (status.step === 'idle') {
    body = (
      <ul className="agent-choices">
        {offeredAgents(status).map((choice) => (
          <li key={choice.id}>
            <button
              type="button"
              className="agent-choice"
              disabled={busy}
              onClick={() => void act('connect', { agent: choice.id })}
            >
              <span className="agent-choice-name">{PanelText.connect(choice.buttonName)}</span>
              <span className="agent-choice-line">{PanelText.planLine(choice.account, choice.plans, choice.product)}</span>
            </button>
          </li>
        ))}
      </ul>
    );
  } else {
    body = (
      <>
        <p className="agent-chosen">{entry ? `${entry.account} · ${entry.product}` : status.agent}</p>
        {status.step === 'running' && (
          <>
            <p className="agent-detail" role="status">
              {status.detail || PanelText.connected}
            </p>
            <button type="button" className="button" disabled={busy} onClick={() => void act('disconnect')}>
              {PanelText.disconnect}
            </button>
          </>
        )}
        {status.step === 'failed' && (
          <>
            <p className="notice notice-error" role="alert">
              {status.error || PanelText.setupFailed}
            </p>
            <div className="actions">
              <button
                type="button"
                className="button button-primary"
                disabled={busy}
                onClick={() => void act('connect', { agent: status.agent ?? undefined })}
              >
                {PanelText.tryAgain}
              </button>
              <button type="button" className="button" disabled={busy} onClick={() => void act('disconnect')}>
                {PanelText.cancel}
              </button>
            </div>
          </>
        )}
        {status.step !== 'running' && status.step !== 'failed' && (
          <SetupProgress status={status} act={(action, input) => void act(action, input)} />
        )}
      </>
    );
  }

  return (
    <section className="agent-panel" aria-label="Your agent">
      {body}
      {actionFailed && (
        <p className="notice notice-error" role="alert">
          {PanelText.actionFailed}
        </p>
      )}
      <button type="button" className="link-button" aria-expanded={manualShown} onClick={() => setManualShown((shown) => !shown)}>
        {manualShown ? PanelText.hideManual : PanelText.showManual}
      </button>
      {manualShown && <ManualInstructions />}
    </section>
  );
}
