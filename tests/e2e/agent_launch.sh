#!/usr/bin/env bash
# Launches the built executable on a private Xvfb display with a throwaway home, twice: once with a saved agent
# choice, which must already be resumed when the agent status is first read, and once without, which must show
# the status of a fresh installation.
#
# Usage: agent_launch.sh /path/to/orvane
set -u

# shellcheck source-path=SCRIPTDIR source=lib/app_under_xvfb.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/app_under_xvfb.sh"

require_app_and_tools "agent launch" "${1:?usage: agent_launch.sh /path/to/orvane}" Xvfb xdotool curl ss

readonly initial_status='{"available":true,"agents":["codex","claude","gemini"],"step":"idle","agent":null,"code":null,"login_url":null,"accepts_code":false,"detail":null,"error":null,"device_id":null}'

prepare_test_run orvane-agent-launch
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Starts the app with a home of its own under $work/$1 and waits until its server listens; sets app_pid and port.
start_app_in() {
  start_app "$work/$1"
  wait_for_app_port $((SECONDS + 30)) && return 0
  echo "stderr of the app:"; cat "$work/$1/app.err"
  return 1
}

agent_status() {
  curl --silent --show-error --max-time 5 -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/__orvane/agent"
}

start_xvfb || { echo "FAIL: could not start Xvfb"; cat "$work/xvfb.log"; exit 1; }

# ---- a saved choice of gemini -------------------------------------------------------------------------------------

saved="$work/saved/data/io.orvane.desktop"
mkdir -p "$saved"
printf '{"agent":"gemini","note":"kept from an earlier version"}' >"$saved/agent.json"
if start_app_in saved; then
  status=$(agent_status)
  case "$status" in
    *'"agent":"gemini"'*) pass "the saved choice is resumed: $status" ;;
    *) fail "the saved gemini choice is not shown: $status" ;;
  esac
  case "$status" in
    *'"step":"idle"'*) fail "the resumed agent is still idle: $status" ;;
    *'"step":"'*) pass "the step is past idle" ;;
    *) fail "no step in: $status" ;;
  esac
  if [ "$(cat "$saved/agent.json")" = '{"agent":"gemini","note":"kept from an earlier version"}' ]; then
    pass "agent.json is left as it was"
  else
    fail "agent.json changed: $(cat "$saved/agent.json")"
  fi
  stop_app
else
  fail "the app with a saved choice did not start listening"
fi

# ---- no saved choice ----------------------------------------------------------------------------------------------

if start_app_in fresh; then
  status=$(agent_status)
  if [ "$status" = "$initial_status" ]; then
    pass "a fresh installation shows the initial status"
  else
    fail "a fresh installation shows: $status"
  fi
  if [ ! -e "$work/fresh/data/io.orvane.desktop/agent.json" ]; then
    pass "no agent.json appears"
  else
    fail "an agent.json appeared"
  fi
  stop_app
else
  fail "the app without a saved choice did not start listening"
fi

[ "$failures" = 0 ] || exit 1
echo "agent launch: all checks passed"
