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
top=$(cd "$here/../../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$here/../lib/app_under_xvfb.sh"

require_app_and_tools "agent connect" "${1:?usage: agent_connect.sh /path/to/orvane}" Xvfb xdotool curl ss node tar
[ -f "$(dirname "$orvane")/orvane-bridge.js" ] || { echo "agent connect: no orvane-bridge.js beside $orvane"; exit 2; }

prepare_test_run orvane-agent-connect
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

start_helper "$work/service.log" 's/^devservice listening on \(http[^ ]*\)$/\1/p' 20 \
  node "$top/devservice/server.js" --port 0 --quiet --event-interval-ms 0 --keepalive-ms 0 ||
  { echo "FAIL: the development service did not start"; exit 1; }
service=$helper_value
start_helper "$work/mirror.log" 's/^node mirror \(http[^ ]*\) sha256 \([0-9a-f]*\)$/\1 \2/p' 180 \
  "$top/scripts/node_mirror" "$(dirname "$orvane")/node-mirror" ||
  { echo "FAIL: the local Node.js mirror did not start"; exit 1; }
mirror=$helper_value
start_helper "$work/registry.log" 's/^registry \(http[^ ]*\)$/\1/p' 20 node "$here/fake_registry.js" ||
  { echo "FAIL: the fake npm registry did not start"; exit 1; }
registry=$helper_value

start_xvfb || { echo "FAIL: could not start Xvfb"; cat "$work/xvfb.log"; exit 1; }
start_app "$work/app" ORVANE_BACKEND_URL="$service" NODEJS_ORG_MIRROR="${mirror%% *}" ORVANE_NODE_SHA256="${mirror##* }" \
  npm_config_registry="$registry" npm_config_cache="$work/app/npm-cache" npm_config_update_notifier=false
wait_for_app_port $((SECONDS + 30)) || { echo "FAIL: the app did not listen"; cat "$work/app/app.err"; exit 1; }
data="$work/app/data/io.orvane.desktop"

local_url="http://127.0.0.1:$port"
agent_status() { curl -s --max-time 5 -H "Host: 127.0.0.1:$port" "$local_url/__orvane/agent"; }
agent_action() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST -H "Host: 127.0.0.1:$port" -H 'x-orvane-agent: 1' "$local_url/__orvane/agent/$1"; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

# The bridge's pairing is answered 1.5 s late, so that "connecting" (bridge started, no code yet) lasts long enough
# to be seen by a poll every 0.2 s; on a quick machine it is otherwise over in a few milliseconds.
curl -s --max-time 5 -X POST -H 'Content-Type: application/json' -d '{"ms":1500}' "$service/dev/bridge/pairing-delay" >/dev/null
[ "$(agent_action 'connect?agent=codex')" = 202 ] && pass "connect answered 202" || fail "connect did not answer 202"

# Follow the steps until running; approve the pairing code through the application's relay when it shows.
steps=""
approved=""
deadline=$((SECONDS + 240))
status=""
while [ "$SECONDS" -lt "$deadline" ]; do
  status=$(agent_status)
  step=$(printf '%s' "$status" | field step)
  case " $steps " in *" $step "*) ;; *) steps="$steps $step" ;; esac
  if [ "$step" = pairing ] && [ -z "$approved" ]; then
    code=$(printf '%s' "$status" | field code)
    curl -s --max-time 5 -X POST -H "Host: 127.0.0.1:$port" "$local_url/api/dev/pairings/$code/approve" >/dev/null && approved=$code
  fi
  [ "$step" = running ] || [ "$step" = failed ] && break
  sleep 0.2
done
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
job=$(curl -s --max-time 5 -X POST -H 'Content-Type: application/json' \
  -d "{\"prompt\":\"say hello\",\"cwd\":\"$work/project\"}" "$service/dev/projects/prj_checkout/jobs" | field id)
job_status=""
for _ in $(seq 100); do
  job_status=$(curl -s --max-time 5 "$service/dev/jobs/$job" | field status)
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
setup_processes() {
  local pid
  for pid in $(process_descendants "$app_pid"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q '/webkit2gtk-4.1/WebKit' || echo "$pid"
  done
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "ORVANE_BRIDGE_CONFIG=$data/bridge/bridge.json" && echo "$pid"
  done
}
before=$(setup_processes | sort -u | tr '\n' ' ')
[ -n "$before" ] && pass "the bridge runs before the disconnect ($before)" || fail "no bridge process found"
[ "$(agent_action disconnect)" = 204 ] && pass "disconnect answered 204" || fail "disconnect did not answer 204"
left=""
for _ in $(seq 50); do
  left=$(for pid in $(setup_processes | sort -u); do [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && echo "$pid"; done | tr '\n' ' ')
  [ -z "${left// /}" ] && break
  sleep 0.1
done
[ -z "${left// /}" ] && pass "no process of the setup is left" ||
  fail "left behind: $(for pid in $left; do printf '%s: %s; ' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done)"
case "$(agent_status)" in *'"step":"idle"'*) pass "the status is idle" ;; *) fail "status after disconnect: $(agent_status)" ;; esac

if [ "$failures" != 0 ]; then
  echo "---- app stderr"; cat "$work/app/app.err"
  exit 1
fi
echo "agent connect: all checks passed"
