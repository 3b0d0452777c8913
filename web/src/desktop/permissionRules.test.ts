import { describe, expect, it } from 'vitest';
import { describeRequest, devicesRefreshMs, shouldPollPermissions, type BridgeDevice } from './permissionRules';

const device = (online: boolean, activeJobs: number): BridgeDevice => ({ id: 'd', name: 'build-box', online, activeJobs });

describe('when to look for permission requests', () => {
  it.each([
    ['no devices', [], 30_000, false],
    ['an idle online device', [device(true, 0)], 30_000, false],
    ['an online device at work', [device(true, 2)], 5_000, true],
    ['an offline device still counting jobs', [device(false, 1)], 5_000, false],
    ['one of several at work', [device(true, 0), device(false, 0), device(true, 1)], 5_000, true],
  ])('%s: devices every %i ms, requests polled: %s', (_name, devices, refresh, poll) => {
    expect(devicesRefreshMs(devices)).toBe(refresh);
    expect(shouldPollPermissions(devices)).toBe(poll);
  });
});

describe('permission cards', () => {
  it.each([
    ['execute', 'Codex wants to run a command on your computer'],
    ['fetch', 'Codex wants to access the web'],
    ['edit', 'Codex wants to change a file outside its project copy'],
    ['delete', 'Codex wants to delete a file outside its project copy'],
    ['move', 'Codex wants to move a file outside its project copy'],
    ['read', 'Codex wants to read a file outside its project copy'],
    ['think', 'Codex wants to use a tool'],
    ['constructor', 'Codex wants to use a tool'],
  ])('kind %s reads "%s"', (kind, heading) => {
    const card = describeRequest({ requestId: 'r', kind, agentName: 'Codex', deviceName: 'build-box', title: 'npm test' });
    expect(card).toEqual({
      type: 'tool',
      heading,
      line: 'On build-box. It waits for your answer.',
      detail: 'npm test',
      alwaysTooltip: `Don’t ask again when Codex wants to ${heading.replace('Codex wants to ', '')}`,
    });
  });

  it('names an unknown agent "Your agent" and prefers the detail to the title', () => {
    const card = describeRequest({ requestId: 'r', kind: 'execute', title: 'Run tests', detail: 'npm test -- --watch=false' });
    expect(card).toMatchObject({ heading: 'Your agent wants to run a command on your computer', detail: 'npm test -- --watch=false' });
  });

  it.each([
    ['Connect Linear', 'https://linear.example/oauth', 'Linear', 'https://linear.example/oauth'],
    ['Connect Linear', 'http://linear.example/oauth', 'Linear', null],
    ['Connect Linear', 'javascript:alert(1)', 'Linear', null],
    ['', 'https://x.example', 'the service', 'https://x.example'],
    ['Notion', null, 'Notion', null],
  ])('a sign-in request titled %j with detail %j', (title, detail, service, url) => {
    const card = describeRequest({ requestId: 'r', kind: 'auth', agentName: 'Claude Code', deviceName: 'laptop', title, detail });
    expect(card).toEqual({
      type: 'auth',
      heading: `Connect ${service}`,
      text: `Claude Code needs you to sign in to ${service} once, so it can put the work there. Sign-in opens in a new tab; your agent on laptop keeps the access, Orvane never sees it.`,
      signInLabel: `Sign in to ${service}`,
      signInUrl: url,
    });
  });
});
