import { useEffect, useState } from 'react';
import { fetchUpdateStatus, type UpdateStatus } from './localDocuments';
import { BannerText } from './texts';
import { applyUpdate, BANNER_POLL_MS, bannerUpdate } from './updates';

/** Offers an update that arrived while the application runs. */
export function UpdateBanner() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    let alive = true;
    const read = () => {
      void fetchUpdateStatus().then((next) => {
        if (alive) setStatus(next);
      });
    };
    read();
    const timer = setInterval(read, BANNER_POLL_MS);
    const onVisibility = () => {
      if (document.visibilityState === 'visible') read();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      alive = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);

  const update = bannerUpdate(status, dismissed);
  if (!update) return null;

  const apply = async () => {
    setApplying(true);
    const applied = await applyUpdate(update.kind);
    // After a success the page reloads or the application restarts; the buttons stay disabled until then.
    if (!applied) setApplying(false);
  };

  const isApp = update.kind === 'app';
  return (
    <section className="banner" role="region" aria-labelledby="update-banner-heading">
      <div className="banner-text">
        <h2 id="update-banner-heading" className="banner-heading">
          {isApp ? BannerText.appHeading(update.version ?? '') : BannerText.uiHeading}
        </h2>
        <p className="banner-body">{isApp ? BannerText.appBody : BannerText.uiBody}</p>
      </div>
      <div className="banner-actions">
        <button type="button" className="button" disabled={applying} onClick={() => setDismissed(update.identity)}>
          {BannerText.later}
        </button>
        <button type="button" className="button button-primary" disabled={applying} onClick={() => void apply()}>
          {applying ? BannerText.applying : isApp ? BannerText.restart : BannerText.reload}
        </button>
      </div>
    </section>
  );
}
