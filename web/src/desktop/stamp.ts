// Times that also order events within one millisecond: a device list requested right after a device was noticed
// must count as newer than the note, even when the clock has not moved.
let last = 0;

export function stamp(): number {
  const now = Date.now();
  last = now > last ? now : last + 0.001;
  return last;
}
