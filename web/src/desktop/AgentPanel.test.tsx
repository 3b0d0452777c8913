import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createQueryClient } from '../api/queryClient';
import { QueryKeys } from '../api/queryKeys';
import { emptyResponse, fakeFetch, jsonResponse, requestLines } from '../testing/fakeFetch';
import { AgentPanel } from './AgentPanel';
import type { AgentStatus } from './localDocuments';

function status(step: AgentStatus['step'], extra: Partial<AgentStatus> = {}): AgentStatus {
  return {
    available: true,
    agents: ['codex', 'claude', 'gemini'],
    step,
    agent: step === 'idle' ? null : 'claude',
    code: null,
    login_url: null,
    accepts_code: false,
    detail: null,
    error: null,
    device_id: null,
    ...extra,
  };
}

// The application's answers: the agent status document as it stands, and what each action answers.
let current: AgentStatus | null;
let actionStatus: number;
let fetch: ReturnType<typeof fakeFetch>;

let queryClient: ReturnType<typeof createQueryClient>;

function renderPanel(onConnected = vi.fn()) {
  queryClient = createQueryClient(() => {});
  queryClient.setQueryData(QueryKeys.bridgeDevices, { devices: [], requestedAt: 0 });
  render(
    <QueryClientProvider client={queryClient}>
      <AgentPanel onConnected={onConnected} />
    </QueryClientProvider>,
  );
  return onConnected;
}

const statusReads = () => requestLines(fetch).filter((line) => line === 'GET /__orvane/agent').length;
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  current = status('idle');
  actionStatus = 202;
  fetch = fakeFetch((path, init) => {
    if (path === '/__orvane/agent') return current ? jsonResponse(200, current) : emptyResponse(500);
    if (path.startsWith('/__orvane/agent/')) return emptyResponse(actionStatus);
    if (path === '/api/v1/agent-bridge/devices') return jsonResponse(200, { data: [], meta: {} });
    throw new Error(`unexpected ${init.method ?? 'GET'} ${path}`);
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('agent panel', () => {
  it('polls every second while setup runs and every five seconds once it settles', async () => {
    current = status('installing');
    renderPanel();
    await advance(0);
    expect(statusReads()).toBe(1);
    await advance(3000);
    expect(statusReads()).toBe(4);
    current = status('running', { device_id: 'dev_1', detail: 'Claude Code is connected with your Claude account' });
    await advance(1000);
    expect(statusReads()).toBe(5);
    await advance(4999);
    expect(statusReads()).toBe(5);
    await advance(1);
    expect(statusReads()).toBe(6);
    expect(screen.getByText('Claude Code is connected with your Claude account')).toBeTruthy();
  });

  it('keeps the last status through three failed reads and shows the terminal instructions after the fourth', async () => {
    current = status('installing', { detail: 'Installing Claude Code…' });
    renderPanel();
    await advance(0);
    current = null;
    await advance(3000);
    expect(screen.getByText('Installing Claude Code…')).toBeTruthy();
    await advance(1000);
    expect(screen.queryByText('Installing Claude Code…')).toBeNull();
    expect(screen.getByRole('heading', { name: 'Set up with a terminal' })).toBeTruthy();
    expect(screen.getByText('npm install -g @anthropic-ai/claude-code')).toBeTruthy();
  });

  it('says it is checking this computer until the first answer, and shows the instructions when agents are unavailable', async () => {
    current = { ...status('idle'), available: false };
    renderPanel();
    expect(screen.getByRole('status').textContent).toContain('Checking this computer…');
    await advance(0);
    expect(screen.getByRole('heading', { name: 'Set up with a terminal' })).toBeTruthy();
  });

  it('connects the chosen agent, walks the checklist and tells the screen once when it runs', async () => {
    const onConnected = renderPanel();
    await advance(0);
    expect(screen.getAllByRole('button', { name: /^Connect / }).map((button) => button.textContent)).toEqual([
      'Connect ChatGPTYour ChatGPT plan (Plus, Pro, Business) via Codex',
      'Connect ClaudeYour Claude plan (Pro, Max) via Claude Code',
      'Connect GeminiYour Google plan (free, AI Pro, Ultra) via Gemini CLI',
    ]);
    current = status('preparing');
    fireEvent.click(screen.getByRole('button', { name: /^Connect Claude/ }));
    await advance(0);
    expect(requestLines(fetch)).toContain('POST /__orvane/agent/connect?agent=claude');
    expect(screen.getByText('Claude · Claude Code')).toBeTruthy();
    expect([...document.querySelectorAll('.checklist-item')].map((item) => item.className)).toEqual([
      'checklist-item checklist-current',
      'checklist-item checklist-pending',
      'checklist-item checklist-pending',
      'checklist-item checklist-pending',
    ]);

    current = status('signing_in', { login_url: 'https://claude.example/login', accepts_code: true });
    await advance(1000);
    expect(screen.getByText('Finish signing in with your Claude account in your browser, then come back here.')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Open the sign-in page again' }).getAttribute('href')).toBe(
      'https://claude.example/login',
    );
    const field = screen.getByPlaceholderText('Claude showed you a code? Paste it here') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '  abc#def  ' } });
    actionStatus = 204;
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await advance(0);
    const codePost = fetch.mock.calls.find(([path]) => path === '/__orvane/agent/code');
    expect(codePost?.[1].body).toBe('abc#def');
    expect(new Headers(codePost?.[1].headers).get('x-orvane-agent')).toBe('1');
    expect(field.value).toBe('');

    expect(queryClient.getQueryState(QueryKeys.bridgeDevices)?.isInvalidated).toBe(false);
    current = status('running', { device_id: 'dev_1' });
    await advance(1000);
    expect(screen.getByText('Connected')).toBeTruthy();
    await advance(10_000);
    expect(onConnected).toHaveBeenCalledTimes(1);
    // The organisation's computers are read again, now with this one among them.
    expect(queryClient.getQueryState(QueryKeys.bridgeDevices)?.isInvalidated).toBe(true);
  });

  it('offers to try again or cancel after a failure, and says when an action is refused', async () => {
    current = status('failed', { error: 'The agent didn’t install correctly' });
    renderPanel();
    await advance(0);
    expect(screen.getByRole('alert').textContent).toBe('The agent didn’t install correctly');
    actionStatus = 409;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await advance(0);
    expect(requestLines(fetch)).toContain('POST /__orvane/agent/connect?agent=claude');
    expect(screen.getAllByRole('alert').map((alert) => alert.textContent)).toContain('Something went wrong. Try again.');
    actionStatus = 204;
    current = status('idle');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await advance(0);
    expect(requestLines(fetch)).toContain('POST /__orvane/agent/disconnect');
    expect(screen.queryByText('Something went wrong. Try again.')).toBeNull();
  });

  it('shows and hides the manual setup on request', async () => {
    renderPanel();
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Set it up manually with a terminal' }));
    expect(screen.getByRole('heading', { name: 'Set up with a terminal' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Hide manual setup' }));
    expect(screen.queryByRole('heading', { name: 'Set up with a terminal' })).toBeNull();
  });
});
