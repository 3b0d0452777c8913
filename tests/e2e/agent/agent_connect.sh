#!/usr/bin/env bash
# Connects an agent end to end with the built executable, the development service and the real bridge: a Node.js
# runtime made from this machine's node and served by a local mirror (its checksum handed over), a fake Codex
# installed by the runtime's npm from a one-package local registry, its sign-in, pairing approved through the
# application's relay, a job run by the bridge with the fake Codex whose output reaches the project's event
# stream, and a disconnect that leaves no process of the setup behind.
#
# Usage: agent_connect.sh /path/to/orvane
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$here/../lib/app_under_xvfb.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/agent_session.sh
. "$here/../lib/agent_session.sh"

require_app_and_tools "agent connect" "${1:?usage: agent_connect.sh /path/to/orvane}" Xvfb xdotool curl ss node tar
[ -f "$(dirname "$orvane")/orvane-bridge.js" ] || { echo "agent connect: no orvane-bridge.js beside $orvane"; exit 2; }

prepare_test_run orvane-agent-connect
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

start_agent_services "$(dirname "$orvane")/node-mirror" || { echo "FAIL: a helper of the test did not start"; exit 1; }
start_xvfb || { echo "FAIL: could not start Xvfb"; cat "$work/xvfb.log"; exit 1; }
start_agent_app "$work/app" || { echo "FAIL: the app did not listen"; cat "$work/app/app.err"; exit 1; }

# The bridge's pairing is answered 1.5 s late, so that "connecting" (bridge started, no code yet) lasts long enough
# to be seen by a poll every 0.2 s; on a quick machine it is otherwise over in a few milliseconds.
curl -s --max-time 5 -X POST -H 'Content-Type: application/json' -d '{"ms":1500}' "$service/dev/bridge/pairing-delay" >/dev/null
[ "$(agent_action 'connect?agent=codex')" = 202 ] && pass "connect answered 202" || fail "connect did not answer 202"

# Follow the steps until running; approve the pairing code through the application's relay when it shows.
follow_agent_until_running $((SECONDS + 240))
echo "steps seen:$steps"
echo "status: $status"
for expected in preparing installing signing_in connecting pairing running; do
  case " $steps " in *" $expected "*) pass "step $expected" ;; *) fail "step $expected never showed" ;; esac
done
device=$(printf '%s' "$status" | field device_id)
case "$device" in dev_*) pass "running with device $device" ;; *) fail "no device id: $status" ;; esac
[ -x "$data/runtime/node-v22.23.4-linux-x64/bin/node" ] && pass "the runtime is unpacked" || fail "no runtime"
[ -e "$data/agents/bin/codex" ] && pass "the tool was installed into the private prefix" || fail "no installed tool"

# A job on the service runs through the bridge; its output shows on the project's event stream.
mkdir -p "$work/project"
job=$(create_job "say hello" "$work/project")
job_status=""
for _ in $(seq 100); do
  job_status=$(job_status "$job")
  [ "$job_status" = COMPLETED ] || [ "$job_status" = FAILED ] && break
  sleep 0.2
done
[ "$job_status" = COMPLETED ] && pass "the job completed" || fail "the job ended as '$job_status'"
jar="$work/cookies"
curl -s --max-time 5 -c "$jar" -H 'Content-Type: application/json' \
  -d '{"email":"demo@orvane.dev","password":"demo-password"}' "$service/api/v1/auth/login" >/dev/null
stream=$(curl -s --max-time 2 -b "$jar" "$service/api/v1/projects/prj_checkout/events/stream?after=0")
case "$stream" in
  *'"delta":"fake codex in '"$work/project"'\nanswer to: say hello\n"'*) pass "the job's output is on the project's event stream" ;;
  *) fail "the job's output is not on the event stream" ;;
esac

# Disconnect: nothing the setup started is left. The web view's own helper processes are the app's, not the setup's.
before=$(setup_processes | sort -u | tr '\n' ' ')
[ -n "$before" ] && pass "the bridge runs before the disconnect ($before)" || fail "no bridge process found"
[ "$(agent_action disconnect)" = 204 ] && pass "disconnect answered 204" || fail "disconnect did not answer 204"
# shellcheck disable=SC2086
if wait_until_no_setup_process 5 $before; then
  pass "no process of the setup is left"
else
  fail "left behind: $(describe_processes $left)"
  app_children="$app_children $left"
fi
case "$(agent_status)" in *'"step":"idle"'*) pass "the status is idle" ;; *) fail "status after disconnect: $(agent_status)" ;; esac

if [ "$failures" != 0 ]; then
  echo "---- app stderr"; cat "$work/app/app.err"
  exit 1
fi
echo "agent connect: all checks passed"
