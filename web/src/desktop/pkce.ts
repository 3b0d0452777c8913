// Proof Key for Code Exchange with the S256 method: the window keeps a random
// verifier and sends only its hash, so a code that leaks from the system
// browser is useless to anyone without this window's session storage.

const VERIFIER_BYTES = 32;

export function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** 32 random bytes as base64url without padding: 43 characters. */
export function createVerifier(): string {
  const bytes = new Uint8Array(VERIFIER_BYTES);
  crypto.getRandomValues(bytes);
  return base64Url(bytes);
}

/** base64url without padding of the SHA-256 of the verifier's text. */
export async function challengeFor(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

export interface PkcePair {
  verifier: string;
  challenge: string;
}

export async function createPkcePair(): Promise<PkcePair> {
  const verifier = createVerifier();
  return { verifier, challenge: await challengeFor(verifier) };
}

/** Session storage of this window, or null where storage is switched off. */
function storage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function storeVerifier(key: string, verifier: string): void {
  storage()?.setItem(key, verifier);
}

/** Reads and removes a stored verifier, so that a code can be redeemed once; null when none is stored. */
export function takeVerifier(key: string): string | null {
  const store = storage();
  if (!store) return null;
  const verifier = store.getItem(key);
  store.removeItem(key);
  return verifier;
}
