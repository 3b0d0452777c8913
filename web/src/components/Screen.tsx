// The frame every screen of the web client shares: the accent bar, the
// heading, a line under it and the screen's content, inside one labelled
// landmark, with the window title set to match.
import type { ReactNode } from 'react';
import { useTitle } from '../screens/useTitle';

export interface ScreenProps {
  /** Prefix of the element ids: the heading is "{id}-title". */
  id: string;
  title: string;
  /** The window title; "{title} · Orvane" unless given. */
  documentTitle?: string;
  /** The line under the heading. */
  lead?: ReactNode;
  /** "status" when the lead line announces a changing state. */
  leadRole?: 'status';
  /** A grey accent bar, for screens that report something missing. */
  muted?: boolean;
  /** Lets the content use the whole width of the window (lists, live activity). */
  wide?: boolean;
  children?: ReactNode;
}

export function Screen({ id, title, documentTitle, lead, leadRole, muted = false, wide = false, children }: ScreenProps) {
  useTitle(documentTitle ?? `${title} · Orvane`);
  return (
    <main className={wide ? 'screen screen-wide' : 'screen'} aria-labelledby={`${id}-title`}>
      <div className={muted ? 'accent accent-muted' : 'accent'} aria-hidden="true" />
      <h1 id={`${id}-title`} className="title">
        {title}
      </h1>
      {lead !== undefined && (
        <p className="status" role={leadRole}>
          {lead}
        </p>
      )}
      {children}
    </main>
  );
}
