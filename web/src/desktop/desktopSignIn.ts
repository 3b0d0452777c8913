// Signing in with an outside provider from the desktop window. The window
// cannot show the provider's pages itself (they open in the system browser),
// so it starts the flow with a PKCE challenge and its own port, and the
// application brings it back to /login?desktopCode=… when the browser returns.
import { apiRequest } from '../api/apiRequest';
import { ServicePath, type DesktopExchangeResult } from '../api/serviceContract';
import { createPkcePair, storeVerifier, takeVerifier } from './pkce';
import { SignInText } from './texts';

export const DESKTOP_VERIFIER_KEY = 'orvane.desktopOAuthVerifier';
export const DEFAULT_AFTER_SIGN_IN = '/dashboard';

export interface OAuthProvider {
  id: string;
  name: string;
}

/** The port of this page, which the application's loopback server listens on. */
export function pagePort(location: Location = window.location): number {
  if (location.port !== '') return Number(location.port);
  return location.protocol === 'https:' ? 443 : 80;
}

/**
 * The provider's sign-in address must be a secure page, or a page of this
 * computer (the development service's stand-in provider). Anything else
 * would send the user's sign-in through an unprotected connection.
 */
export function isAcceptableSignInUrl(url: unknown): url is string {
  return typeof url === 'string' && (url.startsWith('https://') || /^http:\/\/(localhost|127\.0\.0\.1)[:/]/.test(url));
}

/** Where to go after the exchange: a path of this origin, never "//host". */
export function destinationAfterExchange(next: unknown): string {
  return typeof next === 'string' && next.startsWith('/') && !next.startsWith('//') ? next : DEFAULT_AFTER_SIGN_IN;
}

export class SignInError extends Error {}

/**
 * Starts a desktop sign-in and answers the provider's address, which the
 * caller opens (the application hands it to the system browser).
 */
export async function startDesktopSignIn(provider: string, next: string = DEFAULT_AFTER_SIGN_IN): Promise<string> {
  const { verifier, challenge } = await createPkcePair();
  storeVerifier(DESKTOP_VERIFIER_KEY, verifier);
  const answer = await apiRequest<{ url?: unknown } | null>(ServicePath.desktopStart, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ provider, next, challenge, port: pagePort() }),
  });
  if (!isAcceptableSignInUrl(answer?.url)) throw new SignInError(SignInText.unexpectedUrl);
  return answer.url;
}

/**
 * Trades the one-time code for a session. Fails with the text to show: the
 * code came back to a window that did not start the sign-in, or the service
 * would not take it.
 */
export async function finishDesktopSignIn(code: string): Promise<string> {
  const verifier = takeVerifier(DESKTOP_VERIFIER_KEY);
  if (!verifier) throw new SignInError(SignInText.startedElsewhere);
  let result: DesktopExchangeResult | null;
  try {
    result = await apiRequest<DesktopExchangeResult | null>(ServicePath.desktopExchange, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code, verifier }),
    });
  } catch {
    throw new SignInError(SignInText.expired);
  }
  return destinationAfterExchange(result?.next);
}
