import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { apiRequest } from '../api/apiRequest';
import { isApiError } from '../api/apiError';
import { GENERIC_FAILURE_TEXT } from '../api/texts';
import { Link, navigate } from '../router';
import { useTitle } from './useTitle';

const DEFAULT_DESTINATION = '/dashboard';

/**
 * Where to go after signing in: the `next` of the address when it names a page
 * of this origin, else the dashboard. Anything that would resolve elsewhere
 * ("//host", "/\host", "https:...") is ignored, so a crafted sign-in link
 * cannot lead the freshly signed-in window to another site.
 */
export function destinationAfterLogin(search: string): string {
  const next = new URLSearchParams(search).get('next');
  if (next === null || !next.startsWith('/')) return DEFAULT_DESTINATION;
  let target: URL;
  try {
    target = new URL(next, window.location.origin);
  } catch {
    return DEFAULT_DESTINATION;
  }
  if (target.origin !== window.location.origin) return DEFAULT_DESTINATION;
  return target.pathname + target.search + target.hash;
}

interface Credentials {
  email: string;
  password: string;
}

export function LoginScreen() {
  useTitle('Sign in · Orvane');
  const queryClient = useQueryClient();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');

  const login = useMutation({
    mutationFn: (credentials: Credentials) =>
      apiRequest('/api/v1/auth/login', {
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
    login.mutate({ email: email.trim(), password });
  };

  const failure = login.error
    ? isApiError(login.error) && login.error.message !== ''
      ? login.error.message
      : GENERIC_FAILURE_TEXT
    : null;

  return (
    <main className="screen" aria-labelledby="login-title">
      <div className="accent" aria-hidden="true" />
      <h1 id="login-title" className="title">
        Sign in
      </h1>
      <p className="status">Sign in to Orvane with your email and password.</p>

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

      <p className="footer-link">
        <Link to="/">Back to the start screen</Link>
      </p>
    </main>
  );
}
