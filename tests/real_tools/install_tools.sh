#!/usr/bin/env bash
# Installs the pinned agent tools into a cache outside the checkout (reused while the pins are unchanged) and
# prints the prefix whose bin/ holds them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache="${ORVANE_AGENT_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvane-agent-tools}"
mapfile -t packages < <(grep -v '^\s*#' "$here/versions" | grep -v '^\s*$')
key=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-16)
prefix="$cache/$key"
if [ ! -f "$prefix/.complete" ]; then
  rm -rf "$prefix"
  mkdir -p "$prefix"
  npm install --global --no-fund --no-audit --loglevel=error --prefix "$prefix" "${packages[@]}" >&2
  touch "$prefix/.complete"
fi
echo "$prefix"
