# shellcheck shell=bash
# What the agent end-to-end scripts and the agent soak share, on top of app_under_xvfb.sh: the development service,
# a Node.js runtime made from this machine's node and served by a local mirror (its checksum handed to the app),
# the one-package npm registry whose package is a fake Codex, the app started against them, its agent endpoints
# driven the way the web client drives them, jobs on the service, and the processes that belong to the agent setup.
#
# Variables shared with the script:
#   service     the development service's origin (set by start_agent_services)
#   local_url   the app's own origin, and data, its data directory (set by start_agent_app)
#   steps       the steps seen, and status, the last status document (set by follow_agent_until_running)
#   left        the setup processes still running (set by wait_until_no_setup_process)

agent_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
service=""
mirror=""
registry=""
local_url=""
data=""
steps=""
status=""
left=""

# Starts the development service, the mirror (its archive made once, in $1) and the registry; all are stopped at
# exit. Returns 1, saying which did not start.
start_agent_services() {
  local mirror_directory=$1
  start_helper "$work/service.log" 's/^devservice listening on \(http[^ ]*\)$/\1/p' 20 \
    node "$agent_top/devservice/server.js" --port 0 --quiet --event-interval-ms 0 --keepalive-ms 0 ||
    { echo "the development service did not start"; return 1; }
  service=$helper_value
  start_helper "$work/mirror.log" 's/^node mirror \(http[^ ]*\) sha256 \([0-9a-f]*\)$/\1 \2/p' 180 \
    "$agent_top/scripts/node_mirror" "$mirror_directory" ||
    { echo "the local Node.js mirror did not start"; return 1; }
  mirror=$helper_value
  start_helper "$work/registry.log" 's/^registry \(http[^ ]*\)$/\1/p' 20 node "$agent_top/tests/e2e/agent/fake_registry.js" ||
    { echo "the fake npm registry did not start"; return 1; }
  registry=$helper_value
}

# Starts the app in the desktop session under $1 against the service, the mirror and the registry, and waits up to
# 30 s until it listens; sets local_url and data. Returns 1 when it does not listen.
start_agent_app() {
  start_app "$1" ORVANE_BACKEND_URL="$service" NODEJS_ORG_MIRROR="${mirror%% *}" ORVANE_NODE_SHA256="${mirror##* }" \
    npm_config_registry="$registry" npm_config_cache="$1/npm-cache" npm_config_update_notifier=false
  wait_for_app_port $((SECONDS + 30)) || return 1
  local_url="http://127.0.0.1:$port"
  data="$1/data/io.orvane.desktop"
}

agent_status() { curl -s --max-time 5 -H "Host: 127.0.0.1:$port" "$local_url/__orvane/agent"; }
# POSTs the action $1 (with its query) as the web client does; prints the status code.
agent_action() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST -H "Host: 127.0.0.1:$port" -H 'x-orvane-agent: 1' \
    "$local_url/__orvane/agent/$1"
}
# The string value of the JSON field $1 in the document on standard input.
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

# Polls the agent status every 0.2 s until it is running or failed or $SECONDS reaches $1, approving a pairing code
# through the app's relay when one shows; collects the steps seen in steps and the last document in status.
# Returns 0 when running.
follow_agent_until_running() {
  local deadline=$1 step code approved=""
  steps=""
  status=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    status=$(agent_status)
    step=$(printf '%s' "$status" | field step)
    case " $steps " in *" $step "*) ;; *) steps="$steps $step" ;; esac
    if [ "$step" = pairing ] && [ -z "$approved" ]; then
      code=$(printf '%s' "$status" | field code)
      curl -s --max-time 5 -X POST -H "Host: 127.0.0.1:$port" "$local_url/api/dev/pairings/$code/approve" >/dev/null &&
        approved=$code
    fi
    [ "$step" = running ] && return 0
    [ "$step" = failed ] && return 1
    sleep 0.2
  done
  return 1
}

# Creates a job with the prompt $1 in the folder $2 on the service's checkout project; prints its id.
create_job() {
  curl -s --max-time 5 -X POST -H 'Content-Type: application/json' -d "{\"prompt\":\"$1\",\"cwd\":\"$2\"}" \
    "$service/dev/projects/prj_checkout/jobs" | field id
}

# Prints the status of the job $1.
job_status() { curl -s --max-time 5 "$service/dev/jobs/$1" | field status; }

# Prints the processes that belong to the agent setup, one a line: the app's descendants other than the web view's
# own helpers (npm, a sign-in tool, the bridge), and anything anywhere that runs with the bridge's configuration in
# its environment (the bridge and every agent it started, even once orphaned).
setup_processes() {
  local pid
  if [ -n "$app_pid" ]; then
    for pid in $(process_descendants "$app_pid"); do
      { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q '/webkit2gtk-4.1/WebKit' || echo "$pid"
    done
  fi
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "ORVANE_BRIDGE_CONFIG=$data/bridge/bridge.json" &&
      echo "$pid"
  done
}

# Prints those of the pids $@ that still run (zombies waiting to be reaped do not count), space-separated.
still_running() {
  local pid
  for pid in "$@"; do
    [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && printf '%s ' "$pid"
  done
}

# Waits up to $1 seconds (0: looks once) until none of the pids $2... nor any setup process runs; sets left.
# Returns 1 when some are left.
wait_until_no_setup_process() {
  local deadline=$((SECONDS + $1))
  shift
  while :; do
    # shellcheck disable=SC2046
    left=$(still_running "$@" $(setup_processes | sort -u))
    [ -z "${left// /}" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# "pid: command line; " for each pid in $@ that still exists.
describe_processes() {
  local pid
  for pid in "$@"; do printf '%s: %s; ' "$pid" "$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"; done
}
