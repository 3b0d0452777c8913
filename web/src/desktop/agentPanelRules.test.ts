import { describe, expect, it } from 'vitest';
import {
  afterPanelFetch,
  catalogueEntry,
  checklist,
  initialPanelPoll,
  nextPanelDelay,
  offeredAgents,
} from './agentPanelRules';
import type { AgentStatus } from './localDocuments';

const status = (step: AgentStatus['step'], agents?: string[]): AgentStatus => ({
  available: true,
  ...(agents ? { agents } : {}),
  step,
  agent: 'claude',
  code: null,
  login_url: null,
  accepts_code: false,
  detail: null,
  error: null,
  device_id: null,
});

describe('agent panel polling', () => {
  it('keeps the last status through three failed reads and gives up at the fourth in a row', () => {
    const reads: Array<AgentStatus | null> = [status('installing'), null, null, null, status('signing_in'), null, null, null, null];
    const seen: Array<string | null> = [];
    let poll = initialPanelPoll;
    for (const read of reads) {
      poll = afterPanelFetch(poll, read);
      seen.push(poll.status === null || poll.status === 'none' ? poll.status : poll.status.step);
    }
    expect(seen).toEqual(['installing', 'installing', 'installing', 'installing', 'signing_in', 'signing_in', 'signing_in', 'signing_in', 'none']);
  });

  it('goes to "none" after four failures when nothing was ever read', () => {
    let poll = initialPanelPoll;
    for (let i = 0; i < 3; i += 1) poll = afterPanelFetch(poll, null);
    expect(poll.status).toBeNull();
    expect(afterPanelFetch(poll, null).status).toBe('none');
  });

  it.each([
    [null, 1_000],
    ['none', 5_000],
    [status('idle'), 5_000],
    [status('running'), 5_000],
    [status('failed'), 5_000],
    [status('preparing'), 1_000],
    [status('signing_in'), 1_000],
    [status('pairing'), 1_000],
  ] as const)('after %j polls again in %i ms', (current, delay) => {
    expect(nextPanelDelay(current)).toBe(delay);
  });
});

describe('agent panel contents', () => {
  it('offers the listed agents in catalogue order, codex and claude when the list is missing', () => {
    expect(offeredAgents(status('idle', ['gemini', 'codex'])).map((entry) => entry.id)).toEqual(['codex', 'gemini']);
    expect(offeredAgents(status('idle')).map((entry) => entry.id)).toEqual(['codex', 'claude']);
  });

  it.each([
    ['preparing', ['current', 'pending', 'pending', 'pending']],
    ['installing', ['done', 'current', 'pending', 'pending']],
    ['signing_in', ['done', 'done', 'current', 'pending']],
    ['pairing', ['done', 'done', 'done', 'current']],
    ['connecting', ['done', 'done', 'done', 'current']],
  ] as const)('ticks the checklist for %s', (step, states) => {
    const items = checklist(step, catalogueEntry('claude'));
    expect(items.map((item) => item.label)).toEqual([
      'Getting ready',
      'Installing Claude Code',
      'Signing in with Claude',
      'Connecting to Orvane',
    ]);
    expect(items.map((item) => item.state)).toEqual(states);
  });

  it.each(['idle', 'running', 'failed'] as const)('shows no checklist for %s', (step) => {
    expect(checklist(step, catalogueEntry('codex'))).toEqual([]);
  });
});
