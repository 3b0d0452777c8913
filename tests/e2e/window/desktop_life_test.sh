#!/usr/bin/env bash
# Real-window test of what living with the application on a desktop needs: one instance per user (a second
# launch, whatever its arguments, brings the first window forward and exits 0), the window's size, position and
# zoom remembered across launches (and a corrupt or absurd saved value ignored), Ctrl+Q and the session's signals
# ending it through the normal exit path, and a killed web content process bringing the web client back.
#
# Runs on a private Xvfb display with a private session bus. Usage: desktop_life_test.sh /path/to/orvane
# When a check fails, the app's standard error of the whole run (every launch) is kept at
# ${ORVANE_E2E_ARTIFACTS:-/tmp}/orvane-desktop-life-app.err, with the test's own output of each check before it.
set -u

# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/app_under_xvfb.sh"

require_app_and_tools "desktop life test" "${1:?usage: desktop_life_test.sh /path/to/orvane}" \
  Xvfb xdotool import convert dbus-daemon xmessage

# The session bus the desktop would provide. Started here rather than by the caller so the test runs the same way
# from ctest and by hand, and stopped at exit like everything else.
prepare_test_run orvane-desktop-life
bus_address=""
start_session_bus() {
  local address_file="$work/bus-address"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" --print-address=3 \
    3>"$address_file" >"$work/bus.log" 2>&1 &
  stop_at_exit $!
  for _ in $(seq 50); do
    bus_address=$(head -n1 "$address_file" 2>/dev/null)
    [ -n "$bus_address" ] && return 0
    sleep 0.1
  done
  return 1
}

artifacts=${ORVANE_E2E_ARTIFACTS:-/tmp}
kept_stderr="$artifacts/orvane-desktop-life-app.err"
rm -f "$kept_stderr"

# Each check's result goes into the app's stderr too, so the kept file shows what the app said around a failure.
passed=0
failures=0
note() { echo "==== desktop life test, $(date -u +%T): $*" >>"$work/app.err"; }
fail_check() { echo "FAIL: $*"; note "FAIL: $*"; failures=$((failures + 1)); }
pass_check() { echo "ok: $*"; note "ok: $*"; passed=$((passed + 1)); }
# The app's stderr leaves with the run's directory; a failed run keeps it. Called on the way out, once the app has
# been stopped, so its last words are in.
keep_stderr_of_failed_run() {
  [ "$failures" -gt 0 ] || return 0
  stop_app
  mkdir -p "$artifacts" && cp "$work/app.err" "$kept_stderr" 2>/dev/null &&
    echo "the app's stderr of this run is kept at $kept_stderr"
  echo "---- orvane stderr (last 40 lines) ----"
  tail -n 40 "$work/app.err" 2>/dev/null
}
give_up() {
  fail_check "$*"
  keep_stderr_of_failed_run
  echo "desktop life test: stopped after $passed checks passed, $failures failed"
  exit 1
}

start_xvfb || give_up "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
start_session_bus || give_up "the session bus did not start: $(cat "$work/bus.log")"
state_file="$work/data/io.orvane.desktop/window.json"

# The black page with the web client's text on it; a blank window (a dead web process) has no bright pixel.
shows_web_client() {
  local fraction
  screenshot_window "$window" "$work/shot.png" || return 1
  fraction=$(convert "$work/shot.png" -colorspace Gray -threshold 60% -format '%[fx:mean]' info:) || return 1
  awk -v f="$fraction" 'BEGIN { exit !(f > 0.002) }'
}
wait_until_web_client_shows() {
  local deadline=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$deadline" ]; do
    shows_web_client && return 0
    sleep 0.5
  done
  return 1
}

# Starts the app on the private bus and waits for its window and the web client in it.
launch() {
  start_app "$work" DBUS_SESSION_BUS_ADDRESS="$bus_address" "$@"
  wait_for_window $((SECONDS + 40)) || give_up "no window within 40 s"
  wait_for_app_port $((SECONDS + 10)) || give_up "the app does not listen"
  wait_until_web_client_shows 30 || give_up "the window did not show the web client within 30 s"
}

# Sends the signal and waits up to 10 s for the app to end; sets exit_status. Returns 1 if it is still running.
exit_status=""
end_with_signal() {
  kill "-$1" "$app_pid"
  wait_for_exit
}
wait_for_exit() {
  for _ in $(seq 100); do app_running || break; sleep 0.1; done
  app_running && return 1
  wait "$app_pid" 2>/dev/null
  exit_status=$?
  app_pid=""
}

geometry_of() { xdotool getwindowgeometry "$1" | awk '/Geometry:/ { print $2 }'; }
position_of() { xdotool getwindowgeometry "$1" | awk '/Position:/ { print $2 }'; }
json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" "$state_file"; }

# ---- one instance ---------------------------------------------------------------------------------------------------

launch
first_pid=$app_pid
first_port=$port
first_window=$window
pass_check "first launch: window $first_window, port $first_port"

# Something else has the focus, as when the user launches from a menu or a terminal.
xmessage -geometry +1200+700 "another program" &
other_pid=$!
stop_at_exit "$other_pid"
other_window=""
for _ in $(seq 50); do
  other_window=$(xdotool search --onlyvisible --pid "$other_pid" 2>/dev/null | head -n1)
  [ -n "$other_window" ] && break
  sleep 0.1
done
[ -n "$other_window" ] && xdotool windowfocus --sync "$other_window" 2>/dev/null

second_started=$SECONDS
( exec_app_in "$work" DBUS_SESSION_BUS_ADDRESS="$bus_address" -- --no-such-option --gtk-nonsense file:///tmp/x ) &
second_pid=$!
for _ in $(seq 200); do process_alive "$second_pid" || break; sleep 0.1; done
if process_alive "$second_pid"; then
  kill -KILL "$second_pid" 2>/dev/null
  fail_check "the second launch was still running 20 s later"
else
  wait "$second_pid"
  second_status=$?
  windows=$(visible_app_windows | wc -l)
  focused=""
  for _ in $(seq 30); do
    focused=$(xdotool getwindowfocus 2>/dev/null)
    [ "$focused" = "$first_window" ] && break
    sleep 0.1
  done
  if [ "$second_status" != 0 ]; then
    fail_check "the second launch exited with status $second_status"
  elif [ "$windows" != 1 ]; then
    fail_check "$windows windows named \"Orvane\" after the second launch, expected one"
  elif ! process_alive "$first_pid" || [ "$(app_port)" != "$first_port" ]; then
    fail_check "the first instance did not keep running on port $first_port"
  elif [ "$focused" != "$first_window" ]; then
    fail_check "the focus is on window $focused after the second launch, not on Orvane's $first_window"
  else
    pass_check "a second launch with unknown arguments focused the first window and exited 0 after $((SECONDS - second_started)) s"
  fi
fi
stop_process "$other_pid"

# ---- a killed web content process -----------------------------------------------------------------------------------

# The kernel keeps 15 characters of a command name: WebKitWebProces.
web_processes() { process_descendants "$app_pid" | while read -r pid; do
  [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = WebKitWebProces ] && echo "$pid"; done; }

# Kills the web process and waits up to 30 s for a new one showing the web client; sets killed. Returns 1 when
# there was none to kill or the client did not come back.
#
# Only a web process that has painted the page is killed. One that dies while still starting (before it has sent
# WebKit its pid) takes the whole application down with it: WebKit's process launcher treats that as a fatal error
# ("readPIDFromPeer: Unexpected short read from PID socket", g_error, SIGTRAP). Killing the replacement the moment
# it shows up among the app's processes lands in that window every time, which is how this test once saw the app
# end with status 133.
kill_web_process_until_client_is_back() {
  local replacement deadline=$((SECONDS + 30))
  killed=$(web_processes | head -n1)
  [ -n "$killed" ] || return 1
  kill -KILL "$killed"
  while [ "$SECONDS" -lt "$deadline" ] && app_running; do
    replacement=$(web_processes | head -n1)
    if [ -n "$replacement" ] && [ "$replacement" != "$killed" ] && shows_web_client; then return 0; fi
    sleep 0.5
  done
  return 1
}
app_gone() { app_running || give_up "the app ended after its web process $killed was killed"; }

if [ -z "$(web_processes)" ]; then
  fail_check "no WebKitWebProcess among the app's processes"
elif kill_web_process_until_client_is_back; then
  pass_check "after its web process $killed was killed the window shows the web client again"
else
  app_gone
  fail_check "the web client did not come back within 30 s after its web process $killed was killed"
fi

# Two more within two minutes: the window stops reloading and shows a page that says what happened. Ctrl+R then
# brings the web client back.
kill_web_process_until_client_is_back || app_gone
killed=$(web_processes | head -n1)
[ -n "$killed" ] && kill -KILL "$killed"
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ] && ! grep -q "keeps failing" "$work/app.err"; do sleep 0.2; done
if ! grep -q "keeps failing" "$work/app.err"; then
  fail_check "after three killed web processes the app did not give up reloading"
elif ! wait_until_web_client_shows 20; then
  fail_check "after three killed web processes the window is blank instead of showing what happened"
else
  pass_check "after three killed web processes within two minutes the window shows what happened"
fi
sleep 1
screenshot_window "$window" "$work/failure-page.png"
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers ctrl+r
changed=0
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ]; do
  if shows_web_client; then
    difference=$(differing_pixels "$work/failure-page.png" "$work/shot.png")
    awk -v d="$difference" 'BEGIN { exit !(d ~ /^[0-9.e+]+$/ && d + 0 > 5000) }' && { changed=1; break; }
  fi
  sleep 0.5
done
if [ "$changed" = 1 ] && app_running; then
  pass_check "Ctrl+R on that page loads the web client again"
else
  fail_check "Ctrl+R did not bring the web client back (the window still looks like the failure page)"
fi

# ---- window size, position and zoom ---------------------------------------------------------------------------------

xdotool windowsize --sync "$window" 1200 760 2>/dev/null
xdotool windowmove --sync "$window" 37 42 2>/dev/null
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers ctrl+plus ctrl+plus
sleep 1.5
end_with_signal TERM || give_up "the app was still running 10 s after SIGTERM"
if [ "$exit_status" != 0 ]; then
  fail_check "SIGTERM ended the app with status $exit_status"
elif [ "$(json_field width)x$(json_field height)" != 1200x760 ] || [ "$(json_field zoom)" != 1.25 ]; then
  fail_check "after SIGTERM window.json holds $(cat "$state_file" 2>/dev/null)"
else
  pass_check "SIGTERM went through the normal exit (status 0) and the size and zoom were saved: $(cat "$state_file")"
fi

launch
geometry=$(geometry_of "$window")
position=$(position_of "$window")
if [ "$geometry" != 1200x760 ] || [ "$position" != 37,42 ]; then
  fail_check "relaunched at $geometry+$position, expected 1200x760+37,42"
else
  pass_check "relaunched where it was left: $geometry at $position"
fi
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers ctrl+0
sleep 1
if [ "$(json_field zoom)" = 1.0 ]; then pass_check "Ctrl+0 set the zoom back to 1"
else fail_check "after Ctrl+0 window.json holds $(cat "$state_file")"; fi

# Ctrl+Q is the same exit as closing the window.
xdotool windowsize --sync "$window" 1100 700 2>/dev/null
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers ctrl+q
if ! wait_for_exit; then
  fail_check "Ctrl+Q did not end the app within 10 s"
  stop_app
elif [ "$exit_status" = 0 ] && [ "$(json_field width)x$(json_field height)" = 1100x700 ]; then
  pass_check "Ctrl+Q ended the app with status 0 and saved its size"
else
  fail_check "after Ctrl+Q: status $exit_status, window.json $(cat "$state_file")"
fi

# SIGINT and SIGHUP end it the same way.
for signal in INT HUP; do
  launch
  end_with_signal "$signal" || give_up "the app was still running 10 s after SIG$signal"
  if [ "$exit_status" = 0 ]; then pass_check "SIG$signal ended the app with status 0"
  else fail_check "SIG$signal ended the app with status $exit_status"; fi
done

# A saved state that is corrupt or absurd gives the first-launch size.
for saved in 'not json at all' '{"width":50,"height":30,"x":0,"y":0}' '{"width":1300,"height":800,"x":99999,"y":99999}'; do
  printf '%s' "$saved" >"$state_file"
  launch
  geometry=$(geometry_of "$window")
  expected=1440x900
  [[ $saved == *1300* ]] && expected=1300x800
  if [ "$geometry" = "$expected" ]; then pass_check "saved '$saved': window $geometry"
  else fail_check "saved '$saved': window $geometry, expected $expected"; fi
  end_with_signal TERM || give_up "the app did not end on SIGTERM"
done

if [ "$failures" -gt 0 ]; then
  keep_stderr_of_failed_run
  echo "desktop life test: $failures of $((passed + failures)) checks failed"
  exit 1
fi
echo "desktop life test: $passed checks passed"
