# shellcheck shell=bash disable=SC2034,SC2154
# (The variables are shared with the sourcing test and with app_under_xvfb.sh, which sets work, window and app_pid.)
# What the real-window tests of the web client share on top of app_under_xvfb.sh: counting checks (a picture of the
# window kept at the first failure, the app's last words when the test gives up), the development service, the app
# opened on it, and the service's request log, which tells what the window did: every request names the page that
# made it (Referer).
#
# A test sources app_under_xvfb.sh and this file, calls require_app_and_tools and prepare_test_run, then
# begin_checks, and ends with finish_checks. Besides those of app_under_xvfb.sh it shares these variables:
#   passed, failures     the checks so far
#   service              the development service's origin (set by start_devservice)
#   app                  the app's origin, "http://127.0.0.1:PORT" (set by open_app_window)
#   extra_logs           files of $work that give_up prints besides the app's standard error

checks_name=""
failure_screenshot=""
passed=0
failures=0
started_at=$SECONDS
service=""
app=""
extra_logs=()

# Starts counting for the test named $1; at its first failure the window's picture goes to the file $2.
begin_checks() {
  checks_name=$1
  failure_screenshot=$2
  passed=0
  failures=0
  started_at=$SECONDS
}

fail_check() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  if [ "$failures" = 1 ] && [ -n "$window" ] && screenshot_window "$window" "$failure_screenshot"; then
    echo "screenshot at failure: $failure_screenshot"
  fi
}

pass_check() {
  echo "ok: $*"
  passed=$((passed + 1))
}

# Counts a failed check, prints what the app and the helpers of extra_logs last said, and ends the test.
give_up() {
  local log
  fail_check "$*"
  if [ -n "$app_pid" ] && ! app_running; then echo "the app is no longer running"; fi
  echo "---- orvane stderr (last 40 lines) ----"
  tail -n 40 "$work/app.err" 2>/dev/null
  for log in "${extra_logs[@]}"; do
    echo "---- $log ----"
    tail -n 40 "$work/$log" 2>/dev/null
  done
  echo "$checks_name: stopped after $passed checks passed, $failures failed"
  exit 1
}

# Ends the test with its summary line; exits 1 when a check failed.
finish_checks() {
  if [ "$failures" -gt 0 ]; then
    echo "---- orvane stderr (last 40 lines) ----"
    tail -n 40 "$work/app.err" 2>/dev/null
    echo "$checks_name: $failures of $((passed + failures)) checks failed ($((SECONDS - started_at)) s)"
    exit 1
  fi
  echo "$checks_name: $passed checks passed ($((SECONDS - started_at)) s)"
  exit 0
}

# ---- helpers started by the test ----------------------------------------------------------------------------------

# Starts the development service with the options given, logging to $work/service.log; sets service. Gives up
# when it does not listen within 20 s.
start_devservice() {
  start_helper "$work/service.log" 's|^devservice listening on \(http://127\.0\.0\.1:[0-9]*\)$|\1|p' 20 \
    node "$(dirname "${BASH_SOURCE[0]}")/../../../devservice/server.js" --port 0 --quiet "$@" ||
    give_up "the development service did not start"
  service=$helper_value
  extra_logs+=(service.log)
}

# After start_app: waits up to 30 s for the app's window and its port; sets window, port and app. Gives up otherwise.
open_app_window() {
  local deadline=$((SECONDS + 30))
  wait_for_window "$deadline"
  app_running || give_up "the app exited before its window appeared"
  [ -n "$window" ] || give_up "no visible window named \"Orvane\" within 30 s"
  wait_for_app_port "$deadline" || give_up "the app did not listen on a port within 30 s"
  app="http://127.0.0.1:$port"
}

# ---- the service's request log ------------------------------------------------------------------------------------

# Prints the index the next request to the service will get.
next_request_index() {
  curl -sf "$service/dev/requests?since=999999999" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).meta.next))'
}

# Prints "<status> <referer>" of each request since $1 with method $2 and a path (query included) that begins with
# $3; "pending" stands for the status of a request not yet answered.
service_requests() {
  # shellcheck disable=SC2016  # the template literal is for node to expand
  curl -sf "$service/dev/requests?since=$1" | node -e '
    const [method, path] = process.argv.slice(1);
    let s = "";
    process.stdin.on("data", (d) => (s += d)).on("end", () => {
      for (const e of JSON.parse(s).data) {
        if (e.method === method && e.path.startsWith(path)) console.log(`${e.status ?? "pending"} ${e.headers.referer ?? "-"}`);
      }
    });' "$2" "$3"
}

# Waits up to 15 s for an answered request since $1 with method $2 and path prefix $3; prints them all. A stream
# that stays open counts once it has answered its head.
await_request() {
  local found deadline=$((SECONDS + 15))
  while [ "$SECONDS" -lt "$deadline" ]; do
    found=$(service_requests "$@")
    if [ -n "$found" ] && ! grep -q '^pending ' <<<"$found"; then
      echo "$found"
      return 0
    fi
    sleep 0.2
  done
  echo "$found"
  return 1
}

# More than a hover outline or a caret: $1 pixels that differ make another screen (compare may print large counts
# as 1.3e+06).
another_screen() { awk -v d="$1" 'BEGIN { exit !(d ~ /^[0-9.e+]+$/ && d + 0 > 5000) }'; }
