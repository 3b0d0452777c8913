// Cookie header parsing and Set-Cookie serialisation. The service always reads and writes cookies by their
// real names, prefixes included; renaming them is the desktop relay's job.

// The first occurrence of a name wins: browsers send the cookie with the longest path first.
export function parseCookies(header) {
  const cookies = new Map();
  for (const { name, value } of splitCookieHeader(header)) {
    if (!cookies.has(name)) cookies.set(name, value);
  }
  return cookies;
}

export function cookieNames(header) {
  return splitCookieHeader(header).map(({ name }) => name);
}

function splitCookieHeader(header) {
  if (!header) return [];
  const pairs = [];
  for (const piece of header.split(';')) {
    const eq = piece.indexOf('=');
    const name = (eq < 0 ? piece : piece.slice(0, eq)).trim();
    if (name === '') continue;
    pairs.push({ name, value: eq < 0 ? '' : piece.slice(eq + 1).trim() });
  }
  return pairs;
}

// Attributes are written in a fixed order: Path, Domain, Secure, HttpOnly, SameSite, Max-Age.
export function serializeCookie(name, value, { path, domain, secure, httpOnly, sameSite, maxAge }) {
  // Browsers drop prefixed cookies that break the prefix rules; failing here keeps the mistake visible.
  if (name.startsWith('__Host-') && (domain !== undefined || path !== '/' || !secure)) {
    throw new Error(`${name} needs Path=/, Secure and no Domain`);
  }
  if (name.startsWith('__Secure-') && !secure) throw new Error(`${name} needs Secure`);
  let text = `${name}=${value}`;
  if (path !== undefined) text += `; Path=${path}`;
  if (domain !== undefined) text += `; Domain=${domain}`;
  if (secure) text += '; Secure';
  if (httpOnly) text += '; HttpOnly';
  if (sameSite !== undefined) text += `; SameSite=${sameSite}`;
  if (maxAge !== undefined) text += `; Max-Age=${maxAge}`;
  return text;
}
