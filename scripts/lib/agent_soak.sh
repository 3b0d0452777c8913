# shellcheck shell=bash
# The agent soak of scripts/soak --agents (read its header): sourced by it with top, seconds and build set and
# tests/e2e/lib/app_under_xvfb.sh loaded; ends the script with the verdict as its status.

# shellcheck source=../../tests/e2e/lib/agent_session.sh
. "$top/tests/e2e/lib/agent_session.sh"

require_app_and_tools soak "$build/orvane" Xvfb curl ss node tar
prepare_test_run orvane-agent-soak

rounds=0
fail() {
  echo "soak: FAILED: $*"
  echo "---- app stderr (last lines)"
  tail -n 20 "$work/app/app.err" 2>/dev/null
  echo "soak: $(date -u '+%Y-%m-%d %H:%M UTC') FAILED after $rounds rounds: $*"
  exit 1
}

[ -f "$build/orvane-bridge.js" ] || fail "no orvane-bridge.js beside $build/orvane"
start_agent_services "$build/node-mirror" || fail "a helper of the soak did not start"
start_xvfb || fail "Xvfb did not start"
start_agent_app "$work/app" || fail "the application does not listen"
mkdir -p "$work/project"
echo "soak: orvane (pid $app_pid) on port $port, agent connect/disconnect against $service for $seconds s"

samples="$work/samples"
: >"$samples"
sample() {
  local rss fds
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$app_pid/status")
  fds=$(find "/proc/$app_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$rss $fds" >>"$samples"
}

end=$((SECONDS + seconds))
next_sample=$((SECONDS + 10))
first_round=0
slowest=0
while [ "$SECONDS" -lt "$end" ]; do
  rounds=$((rounds + 1))
  started=$SECONDS
  answer=$(agent_action 'connect?agent=codex')
  [ "$answer" = 202 ] || fail "round $rounds: connect answered $answer"
  follow_agent_until_running $((SECONDS + 240)) || fail "round $rounds: not running (steps$steps): $status"

  job=$(create_job "round $rounds" "$work/project")
  [ -n "$job" ] || fail "round $rounds: the service made no job"
  state=""
  for _ in $(seq 150); do
    state=$(job_status "$job")
    [ "$state" = COMPLETED ] || [ "$state" = FAILED ] && break
    sleep 0.2
  done
  [ "$state" = COMPLETED ] || fail "round $rounds: job $job ended as '$state'"

  before=$(setup_processes | sort -u | tr '\n' ' ')
  [ -n "${before// /}" ] || fail "round $rounds: no bridge process while running"
  answer=$(agent_action disconnect)
  [ "$answer" = 204 ] || fail "round $rounds: disconnect answered $answer"
  # shellcheck disable=SC2086
  wait_until_no_setup_process 5 $before || fail "round $rounds: left behind: $(describe_processes $left)"
  case "$(agent_status)" in *'"step":"idle"'*) ;; *) fail "round $rounds: status after disconnect: $(agent_status)" ;; esac

  if [ "$rounds" = 1 ]; then
    first_round=$((SECONDS - started))
  elif [ $((SECONDS - started)) -gt "$slowest" ]; then
    slowest=$((SECONDS - started))
  fi
  app_running || fail "the application exited during the run"
  if [ "$SECONDS" -ge "$next_sample" ]; then
    sample
    next_sample=$((next_sample + 10))
  fi
done

count=$(wc -l <"$samples")
third=$((count / 3))
[ "$third" -gt 0 ] || fail "too short a run for samples ($count)"
first_rss=$(head -n "$third" "$samples" | sort -n | tail -n1 | cut -d' ' -f1)
last_rss=$(tail -n "$third" "$samples" | sort -n | tail -n1 | cut -d' ' -f1)
first_fds=$(head -n "$third" "$samples" | cut -d' ' -f2 | sort -n | tail -n1)
last_fds=$(tail -n "$third" "$samples" | cut -d' ' -f2 | sort -n | tail -n1)

app_children=$(process_descendants "$app_pid" | tr '\n' ' ')
kill -TERM "$app_pid"
for _ in $(seq 100); do app_running || break; sleep 0.1; done
app_running && fail "the application did not stop on SIGTERM"
app_pid=""
sleep 2
gone=""
for pid in $app_children; do process_alive "$pid" && gone="$gone $pid"; done

verdict=passed
[ "$last_rss" -le $((first_rss + first_rss / 10 + 4096)) ] || verdict="FAILED (memory grew)"
[ "$last_fds" -le $((first_fds + 8)) ] || verdict="FAILED (descriptors grew)"
[ -z "$gone" ] || verdict="FAILED (processes left behind after the application stopped:$gone)"

echo "soak: $rounds rounds of connect, job, disconnect, none failed; the first (installing the runtime and the" \
  "tool) took $first_round s, the slowest of the others $slowest s"
echo "soak: resident memory ${first_rss} KiB -> ${last_rss} KiB, descriptors $first_fds -> $last_fds ($count samples)"
echo "soak: $(date -u '+%Y-%m-%d %H:%M UTC') $verdict after ${seconds} s"
[ "$verdict" = passed ]
