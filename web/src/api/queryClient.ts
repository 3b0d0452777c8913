import { isCancelledError, MutationCache, QueryCache, QueryClient } from '@tanstack/react-query';
import { navigate } from '../router';
import type { ToastInput } from '../toast/toastStore';
import { isApiError } from './apiError';
import { ServiceErrorCode } from './serviceContract';
import { GENERIC_FAILURE_TEXT, toastStatusText, UPGRADE_ACTION_LABEL, UPGRADE_PATH } from './texts';

interface CacheMeta extends Record<string, unknown> {
  /** The caller shows the failure itself; no error toast. */
  silent?: boolean;
}

declare module '@tanstack/react-query' {
  interface Register {
    queryMeta: CacheMeta;
    mutationMeta: CacheMeta;
  }
}

export const FRESH_FOR_MS = 60_000;

function isCancellation(error: unknown): boolean {
  return isCancelledError(error) || (error instanceof DOMException && error.name === 'AbortError');
}

/** The error toast for a failed query or mutation; null when there is nothing to report. */
export function errorToast(error: unknown): ToastInput | null {
  if (isCancellation(error)) return null;
  const { status, code } = typeof error === 'object' && error !== null ? (error as Record<string, unknown>) : {};
  let text = GENERIC_FAILURE_TEXT;
  if (isApiError(error) && error.message !== '') {
    text = error.message;
  } else if (typeof status === 'number') {
    text = toastStatusText(status);
  }
  if (code === ServiceErrorCode.proRequired) {
    return { text, action: { label: UPGRADE_ACTION_LABEL, onSelect: () => navigate(UPGRADE_PATH) } };
  }
  return { text };
}

// Connection trouble and server failures may pass; a 4xx will be answered the
// same way again, so it is reported at once.
function shouldRetry(failureCount: number, error: unknown): boolean {
  if (!isApiError(error)) return false;
  return (error.status === 0 || error.status >= 500) && failureCount < 1;
}

/** The query cache every screen shares, reporting failures through `showToast`. */
export function createQueryClient(showToast: (toast: ToastInput) => void): QueryClient {
  const report = (error: unknown, meta: CacheMeta | undefined) => {
    if (meta?.silent) return;
    const toast = errorToast(error);
    if (toast) showToast(toast);
  };
  return new QueryClient({
    queryCache: new QueryCache({ onError: (error, query) => report(error, query.meta) }),
    mutationCache: new MutationCache({
      onError: (error, _variables, _onMutateResult, mutation) => report(error, mutation.meta),
    }),
    defaultOptions: {
      queries: { staleTime: FRESH_FOR_MS, retry: shouldRetry },
    },
  });
}
