import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createQueryClient } from '../api/queryClient';
import { emptyResponse, fakeFetch, jsonResponse, requestLines } from '../testing/fakeFetch';
import { AgentWatcher } from './AgentWatcher';
import type { AgentStatus } from './localDocuments';

const base: AgentStatus = {
  available: true,
  agents: ['codex', 'claude', 'gemini'],
  step: 'pairing',
  agent: 'claude',
  code: null,
  login_url: null,
  accepts_code: false,
  detail: null,
  error: null,
  device_id: null,
};

let current: AgentStatus;
let approveAnswer: number;
let deviceIds: string[];
let fetch: ReturnType<typeof fakeFetch>;

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const posts = () => requestLines(fetch).filter((line) => line.startsWith('POST'));

beforeEach(() => {
  vi.useFakeTimers();
  approveAnswer = 200;
  deviceIds = [];
  fetch = fakeFetch((path) => {
    if (path === '/__orvane/agent') return jsonResponse(200, current);
    if (path === '/__orvane/agent/repair') return emptyResponse(202);
    if (path.endsWith('/approve')) return jsonResponse(approveAnswer, approveAnswer === 200 ? {} : { error: { message: 'No.' } });
    if (path === '/api/v1/agent-bridge/devices') {
      return jsonResponse(200, { data: deviceIds.map((id) => ({ id, name: id, online: true, activeJobs: 0 })), meta: {} });
    }
    throw new Error(`unexpected ${path}`);
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// The watcher keeps what it approved and repaired for the page, so each test uses codes and devices of its own.
describe('background agent watcher', () => {
  it('approves a pairing code as soon as it shows, and a refused one only when it shows up anew', async () => {
    current = { ...base, code: 'WTCH-0001' };
    approveAnswer = 409;
    render(
      <QueryClientProvider client={createQueryClient(() => {})}>
        <AgentWatcher />
      </QueryClientProvider>,
    );
    await advance(0);
    expect(posts()).toEqual(['POST /api/v1/agent-bridge/pairings/WTCH-0001/approve']);
    await advance(5000);
    expect(posts()).toHaveLength(1);
    approveAnswer = 200;
    current = { ...base, code: 'WTCH-0002' };
    await advance(1000);
    current = { ...base, code: 'WTCH-0001' };
    await advance(1000);
    expect(posts()).toEqual([
      'POST /api/v1/agent-bridge/pairings/WTCH-0001/approve',
      'POST /api/v1/agent-bridge/pairings/WTCH-0002/approve',
      'POST /api/v1/agent-bridge/pairings/WTCH-0001/approve',
    ]);
  });

  it('repairs a running bridge whose device the service no longer lists, once', async () => {
    current = { ...base, step: 'running', device_id: 'dev_gone' };
    deviceIds = ['dev_other'];
    render(
      <QueryClientProvider client={createQueryClient(() => {})}>
        <AgentWatcher />
      </QueryClientProvider>,
    );
    await advance(0);
    await advance(100);
    expect(posts()).toEqual(['POST /__orvane/agent/repair']);
    await advance(60_000);
    expect(posts()).toEqual(['POST /__orvane/agent/repair']);
    // Slow polling while it runs; the device list is kept fresh meanwhile.
    const reads = requestLines(fetch).filter((line) => line === 'GET /__orvane/agent').length;
    expect(reads).toBeGreaterThanOrEqual(7);
    expect(reads).toBeLessThanOrEqual(9);
  });
});
