import { Screen } from '../components/Screen';
import { Link } from '../router';

/*
 * Layout of this screen is pinned to fixed pixel sizes in styles.css
 * (.screen, .accent, .title, .status, .section-title, .block-link), so the
 * positions below hold whatever font the system picks. The desktop app's
 * real-window test clicks the two "About this build" links at these spots.
 * Page coordinates in a 1440x900 window, (x, y) from the top-left corner:
 *
 *   #external-link  box x 48..408, y 218..274   centre (228, 246)
 *   #download-link  box x 48..408, y 286..342   centre (228, 314)
 *
 * Keep the two in sync with styles.css if the top of the screen changes.
 */
export function StartScreen() {
  return (
    <Screen
      id="start"
      title="Orvane"
      documentTitle="Orvane"
      lead="Starting up. Sign in to open your projects."
      leadRole="status"
    >

      <section className="about" aria-labelledby="about-title">
        <h2 id="about-title" className="section-title">
          About this build
        </h2>
        <ul className="link-list">
          <li>
            <a id="external-link" className="block-link" href="https://example.com/orvane-external-test">
              Orvane on the web
            </a>
          </li>
          <li>
            <a id="download-link" className="block-link" href="/sample-report.txt" download="report.txt">
              Download a sample report
            </a>
          </li>
        </ul>
        <p className="build-info">
          Version {__APP_VERSION__} · UI build {__UI_BUILD__}
        </p>
      </section>

      <section className="get-started" aria-labelledby="get-started-title">
        <h2 id="get-started-title" className="section-title">
          Get started
        </h2>
        <div className="actions">
          <Link to="/login" className="button button-primary">
            Sign in
          </Link>
          <Link to="/dashboard" className="button">
            Open dashboard
          </Link>
        </div>
      </section>
    </Screen>
  );
}
