// Which waiting update to act on, and how to apply it. An application update
// wins over a user-interface build: restarting into the new application also
// brings its screens.
import { postUpdateApply, type UpdateKind, type UpdateStatus } from './localDocuments';

export const LAUNCH_POLL_MS = 400;
export const LAUNCH_WAIT_LIMIT_MS = 150_000;
export const BANNER_POLL_MS = 300_000;

export interface PickedUpdate {
  kind: UpdateKind;
  /** "app:{version}" or "ui:{build}", so that a newer update is a different one. */
  identity: string;
  /** The application version, for an application update. */
  version: string | null;
}

export function pickUpdate(status: UpdateStatus | null): PickedUpdate | null {
  if (!status) return null;
  if (typeof status.app === 'string' && status.app !== '') {
    return { kind: 'app', identity: `app:${status.app}`, version: status.app };
  }
  if (status.ui !== null && status.ui !== undefined) {
    return { kind: 'ui', identity: `ui:${status.ui}`, version: null };
  }
  return null;
}

/** What the banner offers: nothing while the launch check runs or when the user put this very update off. */
export function bannerUpdate(status: UpdateStatus | null, dismissed: string | null): PickedUpdate | null {
  if (!status || status.checking) return null;
  const picked = pickUpdate(status);
  return picked && picked.identity !== dismissed ? picked : null;
}

export interface LaunchWaitClock {
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

export const realClock: LaunchWaitClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/**
 * Polls the update status while the launch check runs, for at most
 * `LAUNCH_WAIT_LIMIT_MS`, and answers the last status read (null when a read
 * failed: the application then starts without waiting any longer).
 */
export async function waitForLaunchCheck(
  fetchStatus: () => Promise<UpdateStatus | null>,
  clock: LaunchWaitClock = realClock,
): Promise<UpdateStatus | null> {
  const started = clock.now();
  for (;;) {
    const status = await fetchStatus();
    if (!status || !status.checking || clock.now() - started > LAUNCH_WAIT_LIMIT_MS) return status;
    await clock.sleep(LAUNCH_POLL_MS);
  }
}

/**
 * Applies a waiting update. After a user-interface build is applied the page
 * is reloaded so that it is served from the new build; an application update
 * restarts the whole application by itself.
 */
export async function applyUpdate(kind: UpdateKind, reload: () => void = () => window.location.reload()): Promise<boolean> {
  const applied = await postUpdateApply(kind);
  if (applied && kind === 'ui') reload();
  return applied;
}
