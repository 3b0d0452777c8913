#!/usr/bin/env bash
# The application's end takes the agent setup with it. With the real executable, the development service and the
# real bridge running a job whose fake agent ignores the terminate signal, as does the child it started, the app is
# ended three ways: by SIGTERM, by Ctrl+Q in its window, and killed outright by SIGKILL (where the bridge has to
# notice by itself that its application is gone). After each, nothing the setup started is left, checked in /proc;
# after the first two, already by the time the app has exited. The app is launched again in the same session
# between the ends and resumes the saved agent by itself.
#
# Usage: agent_exit.sh /path/to/orvane
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$here/../lib/app_under_xvfb.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/agent_session.sh
. "$here/../lib/agent_session.sh"

require_app_and_tools "agent exit" "${1:?usage: agent_exit.sh /path/to/orvane}" Xvfb xdotool curl ss node tar
[ -f "$(dirname "$orvane")/orvane-bridge.js" ] || { echo "agent exit: no orvane-bridge.js beside $orvane"; exit 2; }

prepare_test_run orvane-agent-exit
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
give_up() {
  fail "$*"
  echo "---- app stderr"
  cat "$work/app/app.err"
  exit 1
}

start_agent_services "$(dirname "$orvane")/node-mirror" || give_up "a helper of the test did not start"
start_xvfb || give_up "could not start Xvfb: $(cat "$work/xvfb.log")"
mkdir -p "$work/project"

# Launches the app, which connects Codex ($1 = connect) or resumes it by itself ($1 = resume), and gives the bridge
# a job whose agent holds on; sets held to the setup's processes once the agent's child runs.
held=""
launch_holding_agent() {
  local how=$1 job
  start_agent_app "$work/app" || give_up "$how: the app did not listen"
  if [ "$how" = connect ]; then
    [ "$(agent_action 'connect?agent=codex')" = 202 ] || give_up "connect did not answer 202"
  fi
  follow_agent_until_running $((SECONDS + 240)) || give_up "$how: not running (steps$steps): $status"
  job=$(create_job "hold on" "$work/project")
  held=""
  for _ in $(seq 150); do
    held=$(setup_processes | sort -u | tr '\n' ' ')
    # shellcheck disable=SC2086
    case "$(describe_processes $held)" in *'sleep 300'*) break ;; esac
    sleep 0.2
  done
  # shellcheck disable=SC2086
  case "$(describe_processes $held)" in
    *'sleep 300'*) pass "$how: the bridge runs job $job with an agent that holds on ($held)" ;;
    *) give_up "$how: the agent of job $job never started its child: $(describe_processes $held)" ;;
  esac
  # What the web view started is not the setup's; it is stopped at the end of the run whatever happens.
  app_children=$(process_descendants "$app_pid" | tr '\n' ' ')
}

# Waits up to 10 s for the app to exit; sets exit_status. Returns 1 if it still runs.
exit_status=""
wait_for_exit() {
  for _ in $(seq 100); do process_alive "$app_pid" || break; sleep 0.1; done
  process_alive "$app_pid" && return 1
  wait "$app_pid"
  exit_status=$?
  app_pid=""
}

# Checks that the app ended with status 0 and left none of the held processes behind, $1 naming how it ended.
check_clean_exit() {
  [ "$exit_status" = 0 ] && pass "$1 ended the app with status 0" || fail "$1 ended the app with status $exit_status"
  # shellcheck disable=SC2086
  if wait_until_no_setup_process 0 $held; then
    pass "$1: nothing of the setup runs once the app has exited"
  else
    fail "$1: left behind: $(describe_processes $left)"
    app_children="$app_children $left"
  fi
}

launch_holding_agent connect
kill -TERM "$app_pid"
wait_for_exit || give_up "the app still runs 10 s after SIGTERM"
check_clean_exit SIGTERM

launch_holding_agent resume
wait_for_window $((SECONDS + 40)) || give_up "no window within 40 s"
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers ctrl+q
wait_for_exit || give_up "the app still runs 10 s after Ctrl+Q"
check_clean_exit Ctrl+Q

# Killed outright, the app stops nothing; the bridge notices that it is gone and ends with everything it started.
launch_holding_agent resume
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=""
# shellcheck disable=SC2086
if wait_until_no_setup_process 10 $held; then
  pass "SIGKILL: the bridge ended with everything it started"
else
  fail "SIGKILL: left behind: $(describe_processes $left)"
  app_children="$app_children $left"
fi

if [ "$failures" != 0 ]; then
  echo "---- app stderr"
  cat "$work/app/app.err"
  exit 1
fi
echo "agent exit: all checks passed"
