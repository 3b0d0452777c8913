// Pairing codes as the bridge prints them: eight letters and digits shown as
// two groups of four ("ABCD-2345"). People copy them from a terminal, so what
// they type is cleaned up before it is judged.

const PAIRING_CODE_PATTERN = /^[A-Z0-9]{4}-[A-Z0-9]{4}$/;

/** Upper-cases, drops everything but A–Z and 0–9, and puts the hyphen back when exactly eight remain. */
export function normalisePairingCode(input: string): string {
  const cleaned = input.toUpperCase().replace(/[^A-Z0-9]/g, '');
  return cleaned.length === 8 ? `${cleaned.slice(0, 4)}-${cleaned.slice(4)}` : cleaned;
}

export function isValidPairingCode(input: string): boolean {
  return PAIRING_CODE_PATTERN.test(normalisePairingCode(input));
}
