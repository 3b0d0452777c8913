import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { apiRequest } from '../api/apiRequest';
import { isApiError } from '../api/apiError';
import { QueryKeys } from '../api/queryKeys';
import { ServicePath } from '../api/serviceContract';
import { GENERIC_FAILURE_TEXT } from '../api/texts';
import { Screen } from '../components/Screen';
import {
  DESKTOP_VERIFIER_KEY,
  finishDesktopSignIn,
  startDesktopSignIn,
  type OAuthProvider,
} from '../desktop/desktopSignIn';
import { SignInText } from '../desktop/texts';
import { Link, navigate, useSearch } from '../router';
import { useToast } from '../toast/useToast';

const DEFAULT_DESTINATION = '/dashboard';

/**
 * Where the PKCE verifier of a desktop sign-in waits for the code, put there
 * by whoever started the flow in this window and taken by the first exchange.
 */
export const DESKTOP_VERIFIER_STORAGE_KEY = DESKTOP_VERIFIER_KEY;

/** The providers the sign-in screen offers; the service says which of them it has switched on. */
const PROVIDERS: readonly OAuthProvider[] = [
  { id: 'github', name: 'GitHub' },
  { id: 'google', name: 'Google' },
];

// The desktop app brings the window back from the system browser to
// /login?desktopCode=<code>, or to /login?oauthError=<error> when the provider
// step did not end in a code.
const DESKTOP_CODE_PARAM = 'desktopCode';
const OAUTH_ERROR_PARAM = 'oauthError';

/**
 * A page of this origin to go to, or the dashboard. Anything that would
 * resolve elsewhere ("//host", "/\host", "https:...") is ignored, so a
 * crafted link cannot lead the freshly signed-in window to another site.
 */
function safeDestination(next: string | null | undefined): string {
  if (typeof next !== 'string' || !next.startsWith('/')) return DEFAULT_DESTINATION;
  let target: URL;
  try {
    target = new URL(next, window.location.origin);
  } catch {
    return DEFAULT_DESTINATION;
  }
  if (target.origin !== window.location.origin) return DEFAULT_DESTINATION;
  return target.pathname + target.search + target.hash;
}

/** Where to go after signing in: the `next` of the address when it is a page of this origin. */
export function destinationAfterLogin(search: string): string {
  return safeDestination(new URLSearchParams(search).get('next'));
}

/** The plain words for a provider step that ended without a code. */
function oauthErrorText(error: string): string {
  const reason = error.trim();
  if (reason === 'access_denied') return 'Sign-in was cancelled, so you are not signed in. You can try again.';
  if (reason === '') return 'Sign-in didn’t finish. Please try again.';
  return `Sign-in didn’t finish (${reason}). Please try again.`;
}

function failureText(error: unknown): string {
  return isApiError(error) && error.message !== '' ? error.message : GENERIC_FAILURE_TEXT;
}

interface Credentials {
  email: string;
  password: string;
}

function ProviderButtons() {
  const queryClient = useQueryClient();
  const showToast = useToast();
  const search = useSearch();
  const [notice, setNotice] = useState<string | null>(null);
  const [starting, setStarting] = useState<string | null>(null);

  const start = async (provider: OAuthProvider) => {
    setNotice(null);
    setStarting(provider.id);
    try {
      const offered = await queryClient.fetchQuery({
        queryKey: QueryKeys.oauthProviders,
        queryFn: () => apiRequest<OAuthProvider[]>(ServicePath.oauthProviders),
        staleTime: 60_000,
      });
      if (!Array.isArray(offered) || !offered.some((entry) => entry?.id === provider.id)) {
        setNotice(SignInText.providerUnavailable(provider.name));
        return;
      }
      const url = await startDesktopSignIn(provider.id, destinationAfterLogin(search));
      // The application opens the provider's page in the system browser; this window stays here.
      window.location.assign(url);
      showToast({ text: SignInText.continueInBrowser(provider.name) });
    } catch {
      setNotice(SignInText.startFailed(provider.name));
    } finally {
      setStarting(null);
    }
  };

  return (
    <div className="providers" role="group" aria-label="Sign in with another account">
      {PROVIDERS.map((provider) => (
        <button
          key={provider.id}
          id={`login-${provider.id}`}
          type="button"
          className="button"
          disabled={starting !== null}
          onClick={() => void start(provider)}
        >
          Continue with {provider.name}
        </button>
      ))}
      {notice && (
        <p className="notice notice-error" role="alert">
          {notice}
        </p>
      )}
    </div>
  );
}

export function LoginScreen() {
  const queryClient = useQueryClient();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const search = useSearch();
  const desktopCode = new URLSearchParams(search).get(DESKTOP_CODE_PARAM);
  const oauthError = new URLSearchParams(search).get(OAUTH_ERROR_PARAM);
  // What the window was brought back with is shown until the form is used.
  const [handOffDismissed, setHandOffDismissed] = useState(false);

  const exchange = useMutation({
    mutationFn: (code: string) => finishDesktopSignIn(code),
    meta: { silent: true },
    onSuccess: (destination) => {
      queryClient.clear();
      navigate(safeDestination(destination), { replace: true });
    },
    onError: () => {
      // The code is spent either way; reloading must not post it again.
      const rest = new URLSearchParams(window.location.search);
      rest.delete(DESKTOP_CODE_PARAM);
      const query = rest.toString();
      navigate(window.location.pathname + (query ? `?${query}` : ''), { replace: true });
    },
  });
  const exchangeCode = exchange.mutate;
  // One exchange per code, also when the effect runs twice for one mount.
  const exchangedCode = useRef<string | null>(null);
  useEffect(() => {
    if (!desktopCode || exchangedCode.current === desktopCode) return;
    exchangedCode.current = desktopCode;
    exchangeCode(desktopCode);
  }, [desktopCode, exchangeCode]);

  const login = useMutation({
    mutationFn: (credentials: Credentials) =>
      apiRequest(ServicePath.login, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(credentials),
      }),
    // The form shows its own failure; a toast would say the same twice.
    meta: { silent: true },
    onSuccess: () => {
      // Whatever was cached belonged to the previous session.
      queryClient.clear();
      navigate(destinationAfterLogin(window.location.search));
    },
  });

  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    // Never let the browser post the form and reload the page.
    event.preventDefault();
    if (login.isPending) return;
    setHandOffDismissed(true);
    login.mutate({ email: email.trim(), password });
  };

  const failure = login.error ? failureText(login.error) : null;
  let handOff: string | null = null;
  if (!handOffDismissed) {
    if (exchange.isError) handOff = exchange.error instanceof Error ? exchange.error.message : SignInText.expired;
    else if (oauthError !== null) handOff = oauthErrorText(oauthError);
    // A code that came back empty cannot be exchanged: the sign-in did not finish.
    else if (desktopCode === '') handOff = oauthErrorText('');
  }

  return (
    <Screen id="login" title="Sign in" lead="Sign in to Orvane with your email and password.">
      {exchange.isPending && (
        <p id="login-desktop-progress" className="notice notice-spaced" role="status">
          Finishing sign-in…
        </p>
      )}
      {handOff && (
        <p id="login-hand-off-error" className="notice notice-error notice-spaced" role="alert">
          {handOff}
        </p>
      )}

      <form className="form" onSubmit={onSubmit} aria-label="Sign in">
        <label className="field">
          <span>Email</span>
          <input
            id="login-email"
            type="email"
            name="email"
            autoComplete="username"
            required
            value={email}
            onChange={(event) => setEmail(event.target.value)}
          />
        </label>
        <label className="field">
          <span>Password</span>
          <input
            id="login-password"
            type="password"
            name="password"
            autoComplete="current-password"
            required
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
        </label>
        <button id="login-submit" type="submit" className="button button-primary" disabled={login.isPending}>
          {login.isPending ? 'Signing in…' : 'Sign in'}
        </button>
        {failure && (
          <p className="notice notice-error" role="alert">
            {failure}
          </p>
        )}
      </form>

      <ProviderButtons />

      <p className="footer-link">
        <Link to="/">Back to the start screen</Link>
      </p>
    </Screen>
  );
}
