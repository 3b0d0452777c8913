// The live state of the open project, for the screens inside it.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { markTarget, QueryKeys } from '../api/queryKeys';
import { refreshSession } from '../api/session';
import type { LiveEvent } from './events';
import { emptyLiveState, reduceLiveState, streamFor, type ProjectLiveState } from './reducer';
import { MarkBatcher, stalenessOf, type MessageAppend } from './staleness';
import { browserEventSource, LiveStream, type EventSourceFactory } from './stream';

class LiveStore {
  private state: ProjectLiveState = emptyLiveState;
  private readonly listeners = new Set<() => void>();

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly snapshot = () => this.state;

  update(next: ProjectLiveState): void {
    if (next === this.state) return;
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}

function appendMessage(queryClient: QueryClient, projectId: string, { conversationId, message }: MessageAppend): void {
  const key = QueryKeys.conversationMessages(projectId, conversationId);
  const cached = queryClient.getQueryData<unknown>(key);
  if (!Array.isArray(cached)) return;
  if (message.id !== undefined && cached.some((item) => item?.id === message.id)) return;
  queryClient.setQueryData(key, [...cached, message]);
}

const LiveContext = createContext<LiveStore | null>(null);

export interface ProjectLiveProviderProps {
  projectId: string;
  children: ReactNode;
  /** Stands in for the browser's EventSource in tests. */
  createSource?: EventSourceFactory;
}

/** Follows the project's live stream while mounted; another project starts from an empty state. */
export function ProjectLiveProvider(props: ProjectLiveProviderProps) {
  return <ProjectLiveConnection key={props.projectId} {...props} />;
}

function ProjectLiveConnection({ projectId, children, createSource = browserEventSource }: ProjectLiveProviderProps) {
  const queryClient = useQueryClient();
  const [store] = useState(() => new LiveStore());

  useEffect(() => {
    const batcher = new MarkBatcher((marks) => {
      for (const mark of marks) {
        const { queryKey, exact } = markTarget(projectId, mark);
        void queryClient.invalidateQueries({ queryKey, exact });
      }
    });
    const stream = new LiveStream(
      projectId,
      {
        onConnected: (connected) => store.update({ ...store.snapshot(), connected }),
        onEvent: (event: LiveEvent) => {
          store.update(reduceLiveState(store.snapshot(), event));
          if (event.type === 'message.delta') return;
          const { marks, append } = stalenessOf(event);
          if (append) appendMessage(queryClient, projectId, append);
          batcher.add(marks);
        },
        beforeReconnect: async () => {
          await refreshSession();
          void queryClient.invalidateQueries({ queryKey: QueryKeys.project(projectId), exact: true });
        },
      },
      createSource,
    );
    stream.start();
    return () => {
      stream.stop();
      batcher.dispose();
      store.update({ ...store.snapshot(), connected: false });
    };
  }, [store, projectId, queryClient, createSource]);

  return <LiveContext.Provider value={store}>{children}</LiveContext.Provider>;
}

function useLiveState(): ProjectLiveState {
  const store = useContext(LiveContext);
  if (!store) throw new Error('live project state used outside ProjectLiveProvider');
  return useSyncExternalStore(store.subscribe, store.snapshot, store.snapshot);
}

export function useLiveConnected(): boolean {
  return useLiveState().connected;
}

/** Every run with an agent at work, in the order they started; the first is the one working now. */
export function useLiveActivity(): ProjectLiveState['activity'] {
  return useLiveState().activity;
}

export function useLiveStreamEntry(conversationId?: string | null) {
  return streamFor(useLiveState(), conversationId);
}

export function useLiveStreams(): ProjectLiveState['streams'] {
  return useLiveState().streams;
}
