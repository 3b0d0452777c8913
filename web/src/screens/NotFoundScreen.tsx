import { Link } from '../router';
import { useTitle } from './useTitle';

export function NotFoundScreen({ path }: { path: string }) {
  useTitle('Not found · Orvane');
  return (
    <main className="screen" aria-labelledby="not-found-title">
      <div className="accent accent-muted" aria-hidden="true" />
      <h1 id="not-found-title" className="title">
        Page not found
      </h1>
      <p className="status">
        There is nothing at <code>{path}</code>.
      </p>
      <p className="footer-link">
        <Link to="/">Go to the start screen</Link>
      </p>
    </main>
  );
}
