import { useEffect, useState, type ReactNode } from 'react';
import { Spinner } from '../components/Spinner';
import { fetchUpdateStatus } from './localDocuments';
import { GateText } from './texts';
import { applyUpdate, pickUpdate, waitForLaunchCheck } from './updates';

type GatePhase = 'checking' | 'installing' | 'ready';

/**
 * Holds the application back while the launch update check runs, and applies
 * what it found before the user starts working in screens that are about to
 * change under them.
 */
export function LaunchGate({ children }: { children: ReactNode }) {
  const [phase, setPhase] = useState<GatePhase>('checking');

  useEffect(() => {
    let cancelled = false;
    const read = () => (cancelled ? Promise.resolve(null) : fetchUpdateStatus());
    void (async () => {
      const picked = pickUpdate(await waitForLaunchCheck(read));
      if (cancelled) return;
      if (picked) {
        setPhase('installing');
        // Applied: the page reloads or the application restarts; this screen stays until then.
        if (await applyUpdate(picked.kind)) return;
      }
      if (!cancelled) setPhase('ready');
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  if (phase === 'ready') return <>{children}</>;
  return (
    <div className="gate" role="status" aria-live="polite">
      <Spinner />
      <p className="gate-label">{phase === 'checking' ? GateText.starting : GateText.updating}</p>
    </div>
  );
}
