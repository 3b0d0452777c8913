import { useState, type FormEvent } from 'react';
import { Link } from '../router';
import { useTitle } from './useTitle';

export function LoginScreen() {
  useTitle('Sign in · Orvane');
  const [attempted, setAttempted] = useState(false);

  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    // Never let the browser post the form and reload the page.
    event.preventDefault();
    setAttempted(true);
  };

  return (
    <main className="screen" aria-labelledby="login-title">
      <div className="accent" aria-hidden="true" />
      <h1 id="login-title" className="title">
        Sign in
      </h1>
      <p className="status">Sign in to Orvane. Sign-in arrives with the service connection.</p>

      <form className="form" onSubmit={onSubmit} aria-label="Sign in">
        <label className="field">
          <span>Email</span>
          <input type="email" name="email" autoComplete="username" required />
        </label>
        <label className="field">
          <span>Password</span>
          <input type="password" name="password" autoComplete="current-password" required />
        </label>
        <button type="submit" className="button button-primary">
          Sign in
        </button>
        {attempted && (
          <p className="notice" role="alert">
            Not connected yet: nothing was sent. Sign-in arrives with the service connection.
          </p>
        )}
      </form>

      <p className="footer-link">
        <Link to="/">Back to the start screen</Link>
      </p>
    </main>
  );
}
