import { Screen } from '../components/Screen';
import { Link } from '../router';

export function NotFoundScreen({ path }: { path: string }) {
  return (
    <Screen
      id="not-found"
      title="Page not found"
      documentTitle="Not found · Orvane"
      lead={
        <>
          There is nothing at <code>{path}</code>.
        </>
      }
      muted
    >
      <p className="footer-link">
        <Link to="/">Go to the start screen</Link>
      </p>
    </Screen>
  );
}
