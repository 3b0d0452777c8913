import { Link } from '../router';
import { useTitle } from './useTitle';

export function DashboardScreen() {
  useTitle('Dashboard · Orvane');
  return (
    <main className="screen" aria-labelledby="dashboard-title">
      <div className="accent" aria-hidden="true" />
      <h1 id="dashboard-title" className="title">
        Dashboard
      </h1>
      <p className="status">Your projects will be listed here.</p>
      <div className="panel">
        <p>No projects to show yet. They appear once you are signed in and the service is connected.</p>
      </div>
      <p className="footer-link">
        <Link to="/">Back to the start screen</Link>
      </p>
    </main>
  );
}
