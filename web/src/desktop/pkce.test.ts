import { afterEach, describe, expect, it } from 'vitest';
import { base64Url, challengeFor, createPkcePair, createVerifier, storeVerifier, takeVerifier } from './pkce';

afterEach(() => window.sessionStorage.clear());

describe('PKCE S256', () => {
  // The example of RFC 7636, appendix B.
  const rfcOctets = [
    116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191, 240,
    91, 88, 5, 88, 83, 132, 141, 121,
  ];

  it('encodes the RFC example verifier and derives its challenge', async () => {
    const verifier = base64Url(new Uint8Array(rfcOctets));
    expect(verifier).toBe('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk');
    expect(await challengeFor(verifier)).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });

  it('makes fresh 43-character verifiers in the URL-safe alphabet', async () => {
    const verifiers = new Set(Array.from({ length: 20 }, createVerifier));
    expect(verifiers.size).toBe(20);
    for (const verifier of verifiers) expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const pair = await createPkcePair();
    expect(pair.challenge).toBe(await challengeFor(pair.verifier));
  });

  it('hands a stored verifier out once', () => {
    storeVerifier('orvane.desktopOAuthVerifier', 'v1');
    expect(takeVerifier('orvane.desktopOAuthVerifier')).toBe('v1');
    expect(takeVerifier('orvane.desktopOAuthVerifier')).toBeNull();
  });
});
