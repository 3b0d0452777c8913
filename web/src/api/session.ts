import { navigate } from '../router';
import { ServicePath } from './serviceContract';

// The one refresh under way, shared by every caller that meets a 401 while it
// runs; empty otherwise.
let pendingRefresh: Promise<boolean> | null = null;

async function postRefresh(): Promise<boolean> {
  try {
    const response = await fetch(ServicePath.refresh, { method: 'POST', credentials: 'include' });
    return response.ok;
  } catch {
    return false;
  }
}

/**
 * Renews the session cookies. Returns true when the service renewed them.
 * Requests that fail with 401 at the same moment all wait on one refresh.
 */
export function refreshSession(): Promise<boolean> {
  if (pendingRefresh) return pendingRefresh;
  const refresh = postRefresh();
  pendingRefresh = refresh;
  // Keep the slot until the next turn of the event loop, so that 401s whose
  // handlers run right after the result is known still join this refresh
  // instead of starting another; a later 401 starts a fresh one.
  void refresh.then(() =>
    setTimeout(() => {
      if (pendingRefresh === refresh) pendingRefresh = null;
    }, 0),
  );
  return refresh;
}

/**
 * Sends the page to the sign-in screen with the current location in `next`,
 * so that signing in returns the user to where they were.
 */
export function redirectToLogin(): void {
  const { pathname, search } = window.location;
  if (pathname.startsWith('/login')) return;
  // Replace rather than push: going back should not land on the page that
  // just found the session gone and would send the user here again.
  navigate(`/login?next=${encodeURIComponent(pathname + search)}`, { replace: true });
}
