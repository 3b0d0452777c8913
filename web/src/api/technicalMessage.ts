// Server messages that read like internals (framework 404s, driver errors,
// JavaScript exceptions, stack frames) are never shown; the caller falls back
// to a plain status text instead.

const ROUTE_NOT_FOUND = /^Cannot (GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS) \//;

const TECHNICAL_FRAGMENTS = [
  'exception',
  'prisma',
  'econn',
  'etimedout',
  'enotfound',
  'unexpected token',
  'is not a function',
  'of undefined',
  'of null',
  'stack trace',
  'internal server error',
];

// "at handler (", "at Object.<anonymous> (", "at process_1.run ("
const STACK_FRAME = /\bat [\w.<>]+ \(/i;

export function isTechnicalMessage(message: string): boolean {
  if (ROUTE_NOT_FOUND.test(message)) return true;
  const lowered = message.toLowerCase();
  return TECHNICAL_FRAGMENTS.some((fragment) => lowered.includes(fragment)) || STACK_FRAME.test(message);
}
