// A very small client-side router: paths map to screens, links move with
// history.pushState, and the back/forward buttons arrive as popstate.
import { useSyncExternalStore, type AnchorHTMLAttributes, type MouseEvent } from 'react';

export type RouteName =
  | 'start'
  | 'login'
  | 'dashboard'
  | 'project'
  | 'agents'
  | 'connectAgent'
  | 'billing'
  | 'onboarding'
  | 'notFound';

const ROUTES: Record<string, RouteName> = {
  '/': 'start',
  '/login': 'login',
  '/dashboard': 'dashboard',
  '/agents': 'agents',
  '/connect-agent': 'connectAgent',
  '/billing': 'billing',
  '/onboarding': 'onboarding',
};

const PROJECT_PATH = /^\/projects\/([^/]+)$/;

function trimmed(pathname: string): string {
  return (pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname) || '/';
}

/** Maps a pathname to a screen. A trailing slash is ignored ("/login/"). */
export function resolveRoute(pathname: string): RouteName {
  const path = trimmed(pathname);
  if (PROJECT_PATH.test(path)) return 'project';
  return ROUTES[path] ?? 'notFound';
}

/** The project id of a "/projects/{id}" path, decoded; null for any other path. */
export function projectIdOf(pathname: string): string | null {
  const match = PROJECT_PATH.exec(trimmed(pathname));
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return null;
  }
}

export function projectPath(projectId: string): string {
  return `/projects/${encodeURIComponent(projectId)}`;
}

// pushState does not fire popstate, so our own navigations announce
// themselves with this event instead.
const LOCATION_EVENT = 'orvane:locationchange';

function subscribe(onChange: () => void): () => void {
  window.addEventListener('popstate', onChange);
  window.addEventListener(LOCATION_EVENT, onChange);
  return () => {
    window.removeEventListener('popstate', onChange);
    window.removeEventListener(LOCATION_EVENT, onChange);
  };
}

function currentPath(): string {
  return window.location.pathname;
}

export function usePathname(): string {
  return useSyncExternalStore(subscribe, currentPath, () => '/');
}

function currentSearch(): string {
  return window.location.search;
}

/** The query of the address ("?a=1", or "" without one), following navigations. */
export function useSearch(): string {
  return useSyncExternalStore(subscribe, currentSearch, () => '');
}

export interface NavigateOptions {
  /** Replace the current history entry instead of adding one. */
  replace?: boolean;
}

export function navigate(to: string, { replace = false }: NavigateOptions = {}): void {
  const target = new URL(to, window.location.href);
  const here = window.location;
  if (target.pathname + target.search + target.hash === here.pathname + here.search + here.hash) {
    return;
  }
  const url = target.pathname + target.search + target.hash;
  if (replace) {
    window.history.replaceState(null, '', url);
  } else {
    window.history.pushState(null, '', url);
  }
  window.dispatchEvent(new Event(LOCATION_EVENT));
}

type LinkProps = Omit<AnchorHTMLAttributes<HTMLAnchorElement>, 'href'> & { to: string };

/**
 * An in-app link. A plain left click navigates without reloading the page;
 * modified clicks (new tab, new window, ...) are left to the browser.
 */
export function Link({ to, onClick, ...rest }: LinkProps) {
  const handleClick = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    if (
      event.defaultPrevented ||
      event.button !== 0 ||
      event.metaKey ||
      event.ctrlKey ||
      event.shiftKey ||
      event.altKey
    ) {
      return;
    }
    event.preventDefault();
    navigate(to);
  };
  return <a href={to} onClick={handleClick} {...rest} />;
}
