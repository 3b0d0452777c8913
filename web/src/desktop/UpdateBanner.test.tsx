import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyResponse, fakeFetch, jsonResponse, requestLines } from '../testing/fakeFetch';
import { LaunchGate } from './LaunchGate';
import type { UpdateStatus } from './localDocuments';
import { UpdateBanner } from './UpdateBanner';

let document_: UpdateStatus;
let applyAnswer: number;
let fetch: ReturnType<typeof fakeFetch>;
const reload = vi.fn();

const reads = () => requestLines(fetch).filter((line) => line === 'GET /__orvane/updates').length;
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  document_ = { checking: false, ui: null, app: null };
  applyAnswer = 204;
  reload.mockReset();
  vi.stubGlobal('location', { ...window.location, reload });
  fetch = fakeFetch((path) => {
    if (path === '/__orvane/updates') return jsonResponse(200, document_);
    if (path.startsWith('/__orvane/updates/apply')) return emptyResponse(applyAnswer);
    throw new Error(`unexpected ${path}`);
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('update banner', () => {
  it('reads the status at mount, every five minutes and when the window becomes visible', async () => {
    render(<UpdateBanner />);
    await advance(0);
    expect(reads()).toBe(1);
    await advance(299_999);
    expect(reads()).toBe(1);
    await advance(1);
    expect(reads()).toBe(2);
    setVisibility('hidden');
    await advance(0);
    expect(reads()).toBe(2);
    setVisibility('visible');
    await advance(0);
    expect(reads()).toBe(3);
  });

  it('offers a restart for an application update, hides it on "Later" and shows a newer one again', async () => {
    document_ = { checking: false, ui: 301, app: '0.6.9' };
    render(<UpdateBanner />);
    await advance(0);
    expect(screen.getByRole('heading').textContent).toBe('Orvane 0.6.9 is ready');
    expect(screen.getByText('Restart to finish updating. It also applies the next time you open Orvane.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('heading')).toBeNull();
    await advance(300_000);
    expect(screen.queryByRole('heading')).toBeNull();
    document_ = { checking: false, ui: 301, app: '0.6.10' };
    await advance(300_000);
    expect(screen.getByRole('heading').textContent).toBe('Orvane 0.6.10 is ready');
  });

  it('reloads into a new screen build, and lets the user try again when applying fails', async () => {
    document_ = { checking: false, ui: 302, app: null };
    render(<UpdateBanner />);
    await advance(0);
    expect(screen.getByRole('heading').textContent).toBe('A new version of Orvane is ready');
    expect(screen.getByText("Reload to get the latest screens. Save anything you're typing first.")).toBeTruthy();
    applyAnswer = 409;
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    expect(screen.getByRole('button', { name: 'Updating…' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Later' }).hasAttribute('disabled')).toBe(true);
    await advance(0);
    expect(screen.getByRole('button', { name: 'Reload' }).hasAttribute('disabled')).toBe(false);
    expect(reload).not.toHaveBeenCalled();
    applyAnswer = 204;
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    await advance(0);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(requestLines(fetch).filter((line) => line.startsWith('POST'))).toEqual([
      'POST /__orvane/updates/apply?kind=ui',
      'POST /__orvane/updates/apply?kind=ui',
    ]);
  });

  it('stays hidden while the launch check runs', async () => {
    document_ = { checking: true, ui: 302, app: null };
    render(<UpdateBanner />);
    await advance(0);
    expect(screen.queryByRole('heading')).toBeNull();
  });
});

describe('launch gate', () => {
  it('waits while the launch check runs, then shows the application', async () => {
    document_ = { checking: true, ui: null, app: null };
    render(
      <LaunchGate>
        <p>the application</p>
      </LaunchGate>,
    );
    expect(screen.getByRole('status').textContent).toBe('Starting Orvane…');
    await advance(4000);
    expect(reads()).toBe(11);
    expect(screen.queryByText('the application')).toBeNull();
    document_ = { checking: false, ui: null, app: null };
    await advance(400);
    expect(screen.getByText('the application')).toBeTruthy();
  });

  it('applies an update found at launch and stays on its screen', async () => {
    document_ = { checking: false, ui: 303, app: '0.6.9' };
    applyAnswer = 202;
    render(
      <LaunchGate>
        <p>the application</p>
      </LaunchGate>,
    );
    await advance(0);
    expect(screen.getByRole('status').textContent).toBe('Updating Orvane…');
    expect(requestLines(fetch)).toEqual(['GET /__orvane/updates', 'POST /__orvane/updates/apply?kind=app']);
    await advance(10_000);
    expect(screen.queryByText('the application')).toBeNull();
  });

  it('shows the application when applying fails or the status cannot be read', async () => {
    document_ = { checking: false, ui: 303, app: null };
    applyAnswer = 409;
    render(
      <LaunchGate>
        <p>the application</p>
      </LaunchGate>,
    );
    await advance(0);
    expect(screen.getByText('the application')).toBeTruthy();
    expect(reload).not.toHaveBeenCalled();
    cleanup();

    fetch.mockImplementation(async () => emptyResponse(404));
    render(
      <LaunchGate>
        <p>the application</p>
      </LaunchGate>,
    );
    await advance(0);
    expect(screen.getByText('the application')).toBeTruthy();
  });
});
