import { ServicePath } from './serviceContract';

// Every text the service access layer puts in front of the user. Screens show
// these instead of whatever the service or the browser said, so the wording
// stays plain and the same everywhere.

export const NETWORK_FAILURE_TEXT = 'Can’t reach Orvane right now. Check your connection and try again.';

export const INVALID_CREDENTIALS_TEXT = 'Invalid email or password.';
export const SESSION_EXPIRED_TEXT = 'Your session has expired. Please sign in again.';
export const SERVER_FAILURE_TEXT = 'We couldn’t complete that action right now. Please try again in a moment.';
export const GENERIC_FAILURE_TEXT = 'We couldn’t complete that action. Please try again.';

const STATUS_TEXTS: Readonly<Record<number, string>> = {
  400: 'We couldn’t complete that action. Please check your information and try again.',
  403: 'You don’t have permission to do that.',
  404: 'This isn’t available right now. Refresh the page, or try again in a moment.',
  409: 'That already exists.',
  422: 'We couldn’t process those details. Please review and try again.',
  429: 'Too many attempts. Please wait a bit and try again.',
};

/** The text for a failed answer whose own message is not shown. */
export function statusText(status: number, path: string): string {
  if (status === 401) {
    return path.startsWith(ServicePath.login) ? INVALID_CREDENTIALS_TEXT : SESSION_EXPIRED_TEXT;
  }
  if (status >= 500) return SERVER_FAILURE_TEXT;
  return STATUS_TEXTS[status] ?? GENERIC_FAILURE_TEXT;
}

// The query cache's toasts speak more generally than a single request: a
// query that fails with 401 or 404 without a message of its own is about
// something the user asked to see, not about an action they took.
const TOAST_STATUS_TEXTS: Readonly<Record<number, string>> = {
  401: 'You’re not signed in. Please sign in and try again.',
  404: 'We couldn’t find what you’re looking for.',
};

/** The toast text for an error value that carries a status but no usable message. */
export function toastStatusText(status: number): string {
  return TOAST_STATUS_TEXTS[status] ?? statusText(status, '');
}

export const UPGRADE_ACTION_LABEL = 'Upgrade';
export const UPGRADE_PATH = '/billing#plans';
