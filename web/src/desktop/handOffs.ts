// Flows of the service that run in the system browser and come back to the
// application: each tells the service the loopback port (or, for the model
// provider that returns to a given address, builds that address itself), so
// that the browser lands on the app's /return/{target} page.
import { apiRequest } from '../api/apiRequest';
import { ServicePath } from '../api/serviceContract';
import { pagePort } from './desktopSignIn';
import { createPkcePair, storeVerifier, takeVerifier } from './pkce';
import { isAcceptableSignInUrl, SignInError } from './desktopSignIn';
import { HandOffText } from './texts';

export const OPENROUTER_VERIFIER_KEY = 'orvane.openrouterVerifier';

export type CheckoutReturn = 'billing' | 'onboarding';

const json = (body: unknown): RequestInit => ({
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(body),
});

interface UrlAnswer {
  url?: unknown;
}

function outsideUrl(answer: UrlAnswer | null): string {
  if (!isAcceptableSignInUrl(answer?.url)) throw new SignInError('Unexpected address from the service.');
  return answer.url;
}

export function checkoutBody(plan: string, returnTo: CheckoutReturn) {
  return { plan, desktopPort: pagePort(), returnTo };
}

export async function startCheckout(plan: string, returnTo: CheckoutReturn): Promise<string> {
  return outsideUrl(await apiRequest<UrlAnswer>(ServicePath.billingCheckout, json(checkoutBody(plan, returnTo))));
}

export function githubInstallationBody(page?: string) {
  return page === undefined ? { desktopPort: pagePort() } : { desktopPort: pagePort(), returnTo: page };
}

export async function startGitHubInstallation(page?: string): Promise<string> {
  return outsideUrl(await apiRequest<UrlAnswer>(ServicePath.githubInstallation, json(githubInstallationBody(page))));
}

export async function startChatGptKey(page: string): Promise<string> {
  return outsideUrl(await apiRequest<UrlAnswer>(ServicePath.chatgptKeyStart, json({ page, desktop: true })));
}

/** Where the model provider sends the browser back to: the onboarding screen, through the app. */
export function openRouterCallbackUrl(): string {
  return `http://127.0.0.1:${pagePort()}/return/onboarding`;
}

export async function startOpenRouter(): Promise<string> {
  const { verifier, challenge } = await createPkcePair();
  storeVerifier(OPENROUTER_VERIFIER_KEY, verifier);
  const answer = await apiRequest<UrlAnswer>(
    ServicePath.openRouterStart,
    json({ callbackUrl: openRouterCallbackUrl(), codeChallenge: challenge, codeChallengeMethod: 'S256' }),
  );
  return outsideUrl(answer);
}

/** Hands the code that came back, with this window's verifier, to the service. */
export async function finishOpenRouter(code: string): Promise<void> {
  const verifier = takeVerifier(OPENROUTER_VERIFIER_KEY);
  if (!verifier) throw new SignInError(HandOffText.openRouterElsewhere);
  await apiRequest(ServicePath.openRouterExchange, json({ code, verifier }));
}

/** Opens an outside flow: the window goes there and the application hands it to the system browser. */
export function openOutside(url: string): void {
  window.location.assign(url);
}
