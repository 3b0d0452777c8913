// Links to other sites that would open a new browser window (target
// "_blank") open in the user's default browser instead: the window navigates
// to them, and the application's navigation policy hands them on.

const EXTERNAL_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

export function externalLinkTarget(event: MouseEvent, location: Location = window.location): string | null {
  if (event.defaultPrevented) return null;
  const start = event.target instanceof Element ? event.target : null;
  const link = start?.closest('a[href]');
  if (!(link instanceof HTMLAnchorElement) || link.target !== '_blank') return null;
  let url: URL;
  try {
    url = new URL(link.href, location.href);
  } catch {
    return null;
  }
  if (!EXTERNAL_SCHEMES.has(url.protocol) || url.origin === location.origin) return null;
  return url.href;
}

/** Installs the capturing click handler; answers the function that removes it. */
export function installExternalLinkHandler(
  doc: Document = document,
  open: (url: string) => void = (url) => window.location.assign(url),
): () => void {
  const onClick = (event: MouseEvent) => {
    const url = externalLinkTarget(event);
    if (url === null) return;
    event.preventDefault();
    open(url);
  };
  doc.addEventListener('click', onClick, true);
  return () => doc.removeEventListener('click', onClick, true);
}
