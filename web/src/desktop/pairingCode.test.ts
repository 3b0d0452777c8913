import { describe, expect, it } from 'vitest';
import { isValidPairingCode, normalisePairingCode } from './pairingCode';

describe('pairing codes', () => {
  it.each([
    ['abcd efgh', 'ABCD-EFGH', true],
    ['ABCD-2345', 'ABCD-2345', true],
    ['  ab-cd-23 45 ', 'ABCD-2345', true],
    ['abcd–2345', 'ABCD-2345', true],
    ['abc-defg', 'ABCDEFG', false],
    ['abcd-efghi', 'ABCDEFGHI', false],
    ['äbcd-efgh', 'BCDEFGH', false],
    ['', '', false],
  ])('%j normalises to %j (valid: %s)', (input, normalised, valid) => {
    expect(normalisePairingCode(input)).toBe(normalised);
    expect(isValidPairingCode(input)).toBe(valid);
  });
});
