#!/usr/bin/env bash
# Without a display the shell cannot be built: Orvane must say so in one line and exit with a failure status,
# without starting anything.
set -u
orvane="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

errors=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" timeout 20 "$orvane" 2>&1 >/dev/null)
status=$?

fail() { echo "launch without display: $1" >&2; echo "stderr was: $errors" >&2; exit 1; }
[ "$status" -ne 0 ] || fail "exit status 0"
[ "$status" -ne 124 ] || fail "it did not exit"
first=$(printf '%s\n' "$errors" | grep -v '^$' | head -n1)
case "$first" in
  "error while building Orvane: "?*) ;;
  *) fail "unexpected first line: $first" ;;
esac
[ ! -e "$home/data/io.orvane.desktop" ] || fail "it created the data directory"
echo "launch without display: refused with \"$first\" (status $status)"
