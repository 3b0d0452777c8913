import { afterEach, describe, expect, it, vi } from 'vitest';
import { MarkBatcher, stalenessOf, type StaleMark } from './staleness';

afterEach(() => vi.useRealTimers());

const RUN_MARKS = ['bridgeDevices', 'runs', 'release', 'overview', 'productContext', 'aiTeam'];
const PROJECT_MARKS = ['project', 'projectList', 'currentUser'];

describe('what an event makes stale', () => {
  it.each([
    ['agent.step', []],
    ['agent.progress', []],
    ['agent.plan', []],
    ['message.created', []],
    ['tool_run.updated', ['toolRuns']],
    ['run.completed', RUN_MARKS],
    ['agent.started', RUN_MARKS],
    ['agent.completed', RUN_MARKS],
    ['artifact.approved', PROJECT_MARKS],
    ['approval.requested', PROJECT_MARKS],
    ['phase.changed', PROJECT_MARKS],
    ['team.unlocked', ['aiTeam', 'tools']],
    ['story.created', ['aiTeam', 'tasks', 'builds', 'epics', 'stories', 'overview']],
    ['task.status_changed', ['aiTeam', 'tasks', 'notifications']],
    ['tasks.created', ['aiTeam', 'tasks', 'notifications']],
    ['epic.updated', ['epics', 'stories', 'overview', 'files']],
    ['comment.created', ['epics', 'stories', 'overview']],
    ['dependency.created', ['epics', 'stories', 'overview']],
    ['decision.opened', ['decisions', 'overview', 'stories']],
    ['export.ready', ['exports', 'notifications']],
    ['integration.synced', ['integrations', 'notifications']],
    ['budget.threshold_reached', ['usage', 'notifications']],
    ['project.updated', ['notifications']],
    ['document.uploaded', ['notifications']],
  ])('%s marks %j', (type, marks) => {
    expect(stalenessOf({ type, payload: {} })).toEqual({ marks, append: null });
  });

  it('adds a finished message to its conversation instead of marking anything', () => {
    const message = { id: 'msg_1', content: 'Done.' };
    expect(stalenessOf({ type: 'message.completed', payload: { conversationId: 'conv_1', message } })).toEqual({
      marks: [],
      append: { conversationId: 'conv_1', message },
    });
    expect(stalenessOf({ type: 'message.created', payload: { message } })).toEqual({ marks: [], append: null });
  });
});

describe('batching', () => {
  it('applies twenty story events within 300 ms as one refresh of each data set', () => {
    vi.useFakeTimers();
    const batches: Array<ReadonlySet<StaleMark>> = [];
    const batcher = new MarkBatcher((marks) => batches.push(marks));
    for (let i = 0; i < 20; i += 1) {
      batcher.add(stalenessOf({ type: i % 2 ? 'story.updated' : 'story.status_changed' }).marks);
      vi.advanceTimersByTime(14);
    }
    expect(batches).toEqual([]);
    vi.advanceTimersByTime(300 - 20 * 14);
    expect(batches.map((marks) => [...marks].sort())).toEqual([
      ['aiTeam', 'builds', 'epics', 'overview', 'stories', 'tasks'],
    ]);
    batcher.add(['usage']);
    vi.advanceTimersByTime(299);
    expect(batches).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect([...batches[1]]).toEqual(['usage']);
  });

  it('applies nothing once disposed', () => {
    vi.useFakeTimers();
    const apply = vi.fn();
    const batcher = new MarkBatcher(apply);
    batcher.add(['runs']);
    batcher.dispose();
    vi.advanceTimersByTime(1000);
    expect(apply).not.toHaveBeenCalled();
  });
});
