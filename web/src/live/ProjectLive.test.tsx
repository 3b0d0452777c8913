import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createQueryClient } from '../api/queryClient';
import { QueryKeys } from '../api/queryKeys';
import { ProjectLiveProvider, useLiveActivity, useLiveConnected, useLiveStreamEntry } from './ProjectLive';
import type { EventSourceLike } from './stream';

class FakeSource implements EventSourceLike {
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly listeners = new Map<string, (event: MessageEvent) => void>();
  constructor(readonly url: string) {}
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.listeners.set(type, listener);
  }
  close() {
    this.readyState = 2;
  }
  emit(type: string, data: unknown) {
    this.listeners.get(type)?.(new MessageEvent(type, { data: JSON.stringify(data) }));
  }
}

let sources: FakeSource[];
const createSource = (url: string) => {
  const source = new FakeSource(url);
  sources.push(source);
  return source;
};

function Probe() {
  const connected = useLiveConnected();
  const activity = useLiveActivity();
  const answer = useLiveStreamEntry();
  return (
    <p data-testid="probe">
      {connected ? 'live' : 'off'}|{Object.values(activity).map((entry) => `${entry.label}:${entry.detail}`).join(',')}|
      {answer?.text ?? ''}
    </p>
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  sources = [];
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('live state of an open project', () => {
  it('feeds the screens, refreshes stale data once per burst and adds finished answers to the conversation', async () => {
    const queryClient = createQueryClient(() => {});
    const invalidate = vi.spyOn(queryClient, 'invalidateQueries');
    const conversation = QueryKeys.conversationMessages('prj_1', 'conv_1');
    queryClient.setQueryData(conversation, [{ id: 'msg_0', content: 'Earlier' }]);
    render(
      <QueryClientProvider client={queryClient}>
        <ProjectLiveProvider projectId="prj_1" createSource={createSource}>
          <Probe />
        </ProjectLiveProvider>
      </QueryClientProvider>,
    );
    const [source] = sources;
    expect(source.url).toBe('/api/v1/projects/prj_1/events/stream');
    act(() => {
      source.readyState = 1;
      source.onopen?.(new Event('open'));
      const run = { correlationId: 'run_1', aggregate: { type: 'run', id: 'run_1' } };
      source.emit('agent.started', { ...run, type: 'agent.started', seq: 1, payload: { role: 'QA', node: 'qa_review' } });
      source.emit('message.delta', { ...run, type: 'message.delta', seq: 2, payload: { delta: 'All ', conversationId: 'conv_1' } });
      source.emit('message.delta', { ...run, type: 'message.delta', seq: 3, payload: { delta: 'good', conversationId: 'conv_1' } });
    });
    expect(screen.getByTestId('probe').textContent).toBe('live|QA:Reviewing the change|All good');

    const message = { id: 'msg_1', content: 'All good' };
    act(() => {
      for (let seq = 4; seq < 10; seq += 1) source.emit('story.updated', { type: 'story.updated', seq });
      source.emit('message.completed', { type: 'message.completed', seq: 10, correlationId: 'run_1', payload: { conversationId: 'conv_1', message } });
      source.emit('message.completed', { type: 'message.completed', seq: 11, correlationId: 'run_1', payload: { conversationId: 'conv_1', message } });
    });
    expect(queryClient.getQueryData(conversation)).toEqual([{ id: 'msg_0', content: 'Earlier' }, message]);
    expect(invalidate).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(300));
    const keys = invalidate.mock.calls.map(([filters]) => JSON.stringify(filters?.queryKey)).sort();
    expect(keys).toEqual(
      [
        // agent.started
        ['agent-bridge', 'devices'],
        ['project', 'prj_1', 'runs'],
        ['project', 'prj_1', 'release'],
        ['project', 'prj_1', 'product-context'],
        // both
        ['project', 'prj_1', 'ai-team'],
        ['project', 'prj_1', 'overview'],
        // the story events
        ['project', 'prj_1', 'builds'],
        ['project', 'prj_1', 'epics'],
        ['project', 'prj_1', 'stories'],
        ['project', 'prj_1', 'tasks'],
      ]
        .map((key) => JSON.stringify(key))
        .sort(),
    );
  });

  it('starts over with an empty state and a new stream when another project opens', () => {
    const queryClient = createQueryClient(() => {});
    const view = (projectId: string) => (
      <QueryClientProvider client={queryClient}>
        <ProjectLiveProvider projectId={projectId} createSource={createSource}>
          <Probe />
        </ProjectLiveProvider>
      </QueryClientProvider>
    );
    const { rerender } = render(view('prj_1'));
    act(() => {
      sources[0].onopen?.(new Event('open'));
      sources[0].emit('run.queued', { type: 'run.queued', seq: 7, correlationId: 'run_1' });
    });
    expect(screen.getByTestId('probe').textContent).toBe('live|AI team:Getting started|');
    rerender(view('prj_2'));
    expect(sources[0].readyState).toBe(2);
    expect(sources[1].url).toBe('/api/v1/projects/prj_2/events/stream');
    expect(screen.getByTestId('probe').textContent).toBe('off||');
  });
});
