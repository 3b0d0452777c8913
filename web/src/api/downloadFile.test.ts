import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyResponse, fakeFetch, jsonResponse, textResponse } from '../testing/fakeFetch';
import { ApiError } from './apiError';
import { downloadFile, OBJECT_URL_LIFETIME_MS } from './downloadFile';

const OBJECT_URL = 'blob:http://127.0.0.1:47823/5d1c0e6e';

interface Click {
  href: string;
  download: string;
  inDocument: boolean;
}

let clicks: Click[];
let createObjectURL: ReturnType<typeof vi.fn<(blob: Blob) => string>>;
let revokeObjectURL: ReturnType<typeof vi.fn<(url: string) => void>>;

beforeEach(() => {
  vi.useFakeTimers();
  clicks = [];
  createObjectURL = vi.fn(() => OBJECT_URL);
  revokeObjectURL = vi.fn();
  // jsdom has neither; the web view has both.
  Object.assign(URL, { createObjectURL, revokeObjectURL });
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    clicks.push({ href: this.href, download: this.download, inDocument: document.body.contains(this) });
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('downloadFile', () => {
  it('hands the fetched file to the web view under the given name, then releases it', async () => {
    const fetch = fakeFetch(() => textResponse(200, 'id,name\n1,Atlas\n', 'text/csv'));

    await downloadFile('api/v1/projects/7/export', 'atlas.csv');

    const [path, init] = fetch.mock.calls[0];
    expect(path).toBe('/api/v1/projects/7/export');
    expect(new Headers(init.headers).get('Accept')).toBe('*/*');
    expect(init.credentials).toBe('include');
    expect(createObjectURL).toHaveBeenCalledTimes(1);
    expect(await createObjectURL.mock.calls[0][0].text()).toBe('id,name\n1,Atlas\n');
    expect(clicks).toEqual([{ href: OBJECT_URL, download: 'atlas.csv', inDocument: true }]);
    expect(document.querySelector('a[download]')).toBeNull();

    // The web view reads the blob after the click returns; it must still be there.
    expect(revokeObjectURL).not.toHaveBeenCalled();
    vi.advanceTimersByTime(OBJECT_URL_LIFETIME_MS);
    expect(revokeObjectURL).toHaveBeenCalledWith(OBJECT_URL);
  });

  it.each([
    ['a failed answer', () => jsonResponse(404, { error: { code: 'NOT_FOUND', message: 'No such export.' } }), 404, 'No such export.'],
    ['an answer with no content', () => emptyResponse(204), 204, 'We couldn’t complete that action. Please try again.'],
  ])('throws on %s and starts no download', async (_name, answer, status, message) => {
    fakeFetch(answer);
    const failure = downloadFile('/api/v1/projects/7/export', 'atlas.csv');
    await expect(failure).rejects.toBeInstanceOf(ApiError);
    await expect(failure).rejects.toMatchObject({ status, message });
    expect(createObjectURL).not.toHaveBeenCalled();
    expect(clicks).toEqual([]);
  });
});
