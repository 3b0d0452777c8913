import { describe, expect, it } from 'vitest';
import type { LiveEvent } from './events';
import { emptyLiveState, reduceLiveState, streamFor, type ProjectLiveState } from './reducer';

const RUN = 'run_1';
let seq = 0;

function event(type: string, payload: Record<string, unknown> = {}, extra: Partial<LiveEvent> = {}): LiveEvent {
  seq += 1;
  return {
    type,
    seq,
    correlationId: RUN,
    aggregate: { type: 'run', id: RUN },
    actor: { role: 'ORCHESTRATOR' },
    payload,
    createdAt: `2026-01-01T00:00:${String(seq).padStart(2, '0')}Z`,
    ...extra,
  };
}

const play = (events: LiveEvent[], from: ProjectLiveState = emptyLiveState) => events.reduce(reduceLiveState, from);

describe('activity of agents at work', () => {
  it('labels an agent by its role and describes the node it starts on', () => {
    const state = play([event('agent.started', { role: 'PRODUCT_MANAGER', node: 'draft_prd' })]);
    expect(state.activity[RUN]).toEqual({
      role: 'PRODUCT_MANAGER',
      label: 'PM',
      detail: 'Writing the PRD',
      status: 'RUNNING',
      startedAt: expect.any(String),
      steps: [],
      currentStep: 0,
    });
  });

  it.each([
    [{ role: 'ARCHITECT', node: 'nowhere' }, 'QA', 'Tech Lead', 'Working'],
    [{ node: 'qa_review' }, 'QA', 'QA', 'Reviewing the change'],
    [{ role: 'INTERN' }, null, 'Assistant', 'Working'],
    [{}, null, 'Assistant', 'Working'],
  ])('payload %j with actor %s reads %s / %s', (payload, actor, label, detail) => {
    const state = play([event('agent.started', payload, { actor: { role: actor } })]);
    expect([state.activity[RUN].label, state.activity[RUN].detail]).toEqual([label, detail]);
  });

  it('ignores agent events that belong to no run', () => {
    const orphan = { correlationId: null, aggregate: { type: 'project', id: 'p' } };
    expect(play([event('agent.started', { role: 'QA' }, orphan), event('agent.progress', { title: 'x' }, orphan)])).toBe(
      emptyLiveState,
    );
  });

  it('follows the run named in the payload of agent events', () => {
    const state = play([event('agent.started', { runId: 'run_2', role: 'QA' })]);
    expect(Object.keys(state.activity)).toEqual(['run_2']);
  });

  it('keeps plan and current step, and what the agent is doing, across plan and step events', () => {
    const state = play([
      event('agent.started', { role: 'DEVELOPER', node: 'build_attempt' }),
      event('agent.plan', { steps: ['Check out', 'Write', 'Test'], currentStep: 0 }),
      event('agent.step', { currentStep: '2' }),
    ]);
    expect(state.activity[RUN]).toMatchObject({
      role: 'DEVELOPER',
      label: 'Developer',
      detail: 'Writing code and running checks',
      plan: ['Check out', 'Write', 'Test'],
      currentStep: 2,
    });
  });

  it('starts an entry from a plan that arrives first', () => {
    const state = play([event('agent.plan', { role: 'QA', steps: ['a'] })]);
    expect(state.activity[RUN]).toMatchObject({ role: 'QA', label: 'QA', detail: 'Working', steps: [], currentStep: 0 });
  });

  it('shows a queued run as the AI team getting started, without replacing an agent at work', () => {
    const queued = play([event('run.queued')]);
    expect(queued.activity[RUN]).toMatchObject({ role: null, label: 'AI team', detail: 'Getting started', status: 'RUNNING' });
    const working = play([event('agent.started', { role: 'QA' }), event('run.started')]);
    expect(working.activity[RUN].label).toBe('QA');
  });
});

describe('steps of an agent', () => {
  const progress = (title: string, status: string | null = null, extra: Record<string, unknown> = {}) =>
    event('agent.progress', { title, status, ...extra });
  const titles = (state: ProjectLiveState) => state.activity[RUN].steps.map((step) => `${step.title}:${step.status}`);

  it('keeps only the latest eight, newest first', () => {
    const state = play(Array.from({ length: 10 }, (_, i) => progress(`step ${i + 1}`)));
    expect(titles(state)).toEqual([10, 9, 8, 7, 6, 5, 4, 3].map((n) => `step ${n}:null`));
  });

  it('replaces an open step of the same title when it reports a status', () => {
    const state = play([progress('Read files'), progress('Run tests'), progress('Read files', 'done')]);
    expect(titles(state)).toEqual(['Read files:done', 'Run tests:null']);
  });

  it('closes the newest open step when a step with a status has no open namesake', () => {
    const state = play([progress('Read files'), progress('Run tests'), progress('Tests passed', 'done')]);
    expect(titles(state)).toEqual(['Tests passed:done', 'Read files:null']);
  });

  it('drops a step titled with a raw tool-call id at the next progress event', () => {
    const state = play([progress('toolu_01AbCdEf'), progress('call_x9'), progress('Reading the PRD')]);
    expect(titles(state)).toEqual(['Reading the PRD:null']);
  });

  it('fills in kind, time and start from the event', () => {
    const state = play([progress('Run tests', null, { kind: 'shell', at: '2026-02-02T10:00:00Z' })]);
    expect(state.activity[RUN]).toMatchObject({
      label: 'Assistant',
      detail: 'Working',
      startedAt: '2026-02-02T10:00:00Z',
      steps: [{ kind: 'shell', title: 'Run tests', status: null, at: '2026-02-02T10:00:00Z' }],
    });
    expect(play([event('agent.progress', {})]).activity[RUN].steps[0]).toMatchObject({ kind: 'tool', title: '' });
  });
});

describe('answers being written', () => {
  const delta = (text: string, conversationId = 'conv_1') =>
    event('message.delta', { delta: text, conversationId, role: 'PRODUCT_MANAGER' });

  it('appends deltas, removes the answer when it is complete, and both entries when the run ends', () => {
    let state = play([event('agent.started', { role: 'PRODUCT_MANAGER' }), delta('The first '), delta('draft')]);
    expect(state.streams[RUN]).toEqual({ conversationId: 'conv_1', role: 'PRODUCT_MANAGER', text: 'The first draft' });
    expect(streamFor(state)?.text).toBe('The first draft');
    expect(streamFor(state, 'conv_1')?.text).toBe('The first draft');
    expect(streamFor(state, 'conv_2')).toBeNull();

    state = reduceLiveState(state, event('message.completed', { conversationId: 'conv_1' }));
    expect(state.streams).toEqual({});
    expect(state.activity[RUN]).toBeDefined();

    state = play([delta('again'), event('run.completed')], state);
    expect(state.activity).toEqual({});
    expect(state.streams).toEqual({});
  });

  it.each(['run.waiting_approval', 'run.failed', 'run.cancelled', 'run.paused'])('%s ends the run’s entries', (type) => {
    const state = play([event('agent.started', { role: 'QA' }), delta('x'), event(type)]);
    expect([state.activity, state.streams]).toEqual([{}, {}]);
  });

  it('leaves the state alone for events it does not follow', () => {
    const state = play([event('agent.started', { role: 'QA' })]);
    expect(play([event('story.created'), event('agent.completed'), event('message.completed')], state)).toBe(state);
  });
});
