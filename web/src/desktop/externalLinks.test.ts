import { afterEach, describe, expect, it, vi } from 'vitest';
import { installExternalLinkHandler } from './externalLinks';

let remove: (() => void) | null = null;
afterEach(() => {
  remove?.();
  document.body.innerHTML = '';
});

describe('external links', () => {
  it.each([
    ['https://docs.example/guide', '_blank', 'https://docs.example/guide'],
    ['mailto:help@orvane.dev', '_blank', 'mailto:help@orvane.dev'],
    ['http://other.example:8080/x', '_blank', 'http://other.example:8080/x'],
    ['https://docs.example/guide', '', null],
    ['/dashboard', '_blank', null],
    ['ftp://files.example/a', '_blank', null],
    ['javascript:void(0)', '_blank', null],
  ])('%s with target %j opens %j', (href, target, opened) => {
    const open = vi.fn();
    remove = installExternalLinkHandler(document, open);
    document.body.innerHTML = `<a href="${href}" target="${target}"><span id="inner">go</span></a>`;
    let cancelledBeforeBubbling: boolean | null = null;
    // Seen last, as the page's own handlers would; also keeps the test page from navigating.
    const lastHandler = (event: MouseEvent) => {
      cancelledBeforeBubbling = event.defaultPrevented;
      event.preventDefault();
    };
    document.addEventListener('click', lastHandler);
    document.getElementById('inner')?.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    document.removeEventListener('click', lastHandler);
    expect(open.mock.calls.map(([url]) => url)).toEqual(opened === null ? [] : [opened]);
    expect(cancelledBeforeBubbling).toBe(opened !== null);
  });
});
