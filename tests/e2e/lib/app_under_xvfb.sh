# shellcheck shell=bash
# What the end-to-end scripts share to run the built executable on a private Xvfb display: checking what the run
# needs, a temporary directory that goes away at exit, the display itself, a throwaway desktop session for the
# app, finding the app's port and window, and stopping everything that was started, however the script ends.
#
# A test script sources it, calls require_app_and_tools and then prepare_test_run before it starts anything. The
# script and these functions share these variables:
#   orvane        absolute path of the executable under test (set by require_app_and_tools)
#   work          the run's temporary directory (set by prepare_test_run)
#   display       the private display, e.g. ":93", and xvfb_pid, its server (set by start_xvfb)
#   app_pid       the running app, or empty (set by start_app, emptied by stop_app)
#   app_children  processes of the app still to be killed at exit; a test that stops the app itself may set it
#   port          the app's listening port (set by wait_for_app_port)
#   window        the app's window (set by wait_for_window)

# shellcheck source=../../../scripts/lib/display.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/display.sh"

orvane=""
work=""
app_pid=""
app_children=""
port=""
window=""
stop_at_exit_pids=""

# ---- the run ------------------------------------------------------------------------------------------------------

# Checks that $2 is an executable and that the tools named after it are installed; otherwise prints why, prefixed
# with the test's name $1, and exits with status 2. Leaves the executable's absolute path in $orvane.
require_app_and_tools() {
  local name=$1 executable=$2 tool
  shift 2
  [ -x "$executable" ] || { echo "$name: $executable is not an executable" >&2; exit 2; }
  orvane=$(cd "$(dirname "$executable")" && pwd)/$(basename "$executable")
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 2; }
  done
}

# Makes the run's temporary directory $work, named after $1, and arranges for the app, the processes handed to
# stop_at_exit and Xvfb to be stopped, and $work removed, when the script exits or is interrupted.
prepare_test_run() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap end_test_run EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Has a helper process the test started itself (a service, say) stopped at exit, after the app and before Xvfb.
stop_at_exit() {
  stop_at_exit_pids="$stop_at_exit_pids $1"
}

# The exit trap: stops what the run started, then removes $work.
end_test_run() {
  local pid
  stop_app
  for pid in $stop_at_exit_pids; do stop_process "$pid"; done
  stop_process "$xvfb_pid"
  xvfb_pid=""
  [ -z "$work" ] || rm -rf "$work"
}

# ---- processes ----------------------------------------------------------------------------------------------------

# Alive and not a zombie: where pid 1 does not reap, orphans that have exited stay behind as zombies.
process_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Stops a child of this shell: SIGTERM, SIGKILL if it is still alive 5 s later, then reaps it. No pid, no-op.
stop_process() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do process_alive "$pid" || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Starts a helper (the command after $3) logging to $1 and waits up to $3 seconds for a line that the sed script
# $2 prints something for; leaves that in $helper_value. Runs in this shell, not in a command substitution, so that
# the helper is stopped at exit.
helper_value=""
start_helper() {
  local log=$1 pattern=$2 deadline=$((SECONDS + $3))
  shift 3
  "$@" >"$log" 2>&1 &
  stop_at_exit $!
  helper_value=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    helper_value=$(sed -n "$pattern" "$log" 2>/dev/null | head -n1)
    [ -n "$helper_value" ] && return 0
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}

# Prints the pids of all descendants of $1, one a line: the app's web processes and whatever they started.
process_descendants() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    echo "$child"
    process_descendants "$child"
  done
}

# ---- the display --------------------------------------------------------------------------------------------------

# Starts a private Xvfb display and exports it as DISPLAY; sets display and xvfb_pid. Xvfb's output goes to
# $work/xvfb.log. Returns 1 when it did not start.
start_xvfb() {
  start_private_display "$work/xvfb.log"
}

# ---- the app ------------------------------------------------------------------------------------------------------

# Starts $orvane on $display in a desktop session of its own under the directory $1: home, data, config, cache and
# runtime directories there (created if missing), its working directory, and its output in app.out and app.err
# there. Further arguments, NAME=VALUE, are added to its environment. Sets app_pid; clears port and window.
start_app() {
  exec_app_in "$@" &
  app_pid=$!
  port=""
  window=""
}

# Replaces the calling (sub)shell with $orvane in the desktop session under $1, as start_app describes. Arguments
# after the NAME=VALUE pairs and a "--" go to the executable's command line. To run the app in the foreground and
# get its exit status: ( exec_app_in "$dir" -- --some-option ).
exec_app_in() {
  local dir=$1
  local -a environment=() arguments=()
  shift
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then shift; arguments=("$@"); break; fi
    environment+=("$1")
    shift
  done
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/runtime"
  chmod 700 "$dir/runtime"
  # Nothing of the desktop the tests run from gets through. No session bus unless the test passes one: GIO
  # launches the default URL handler without one, and a bus address that leads nowhere keeps GDBus from
  # auto-launching daemons (and the accessibility bus) that would outlive the test.
  cd "$dir" || exit 1
  exec env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u XDG_CONFIG_DIRS -u GDK_SCALE -u GDK_DPI_SCALE \
    -u DESKTOP_SESSION -u SESSION_MANAGER -u ORVANE_BACKEND_URL \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-session-bus" \
    HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    XDG_RUNTIME_DIR="$dir/runtime" DISPLAY="$display" "${environment[@]}" \
    "$orvane" "${arguments[@]}" >>"$dir/app.out" 2>>"$dir/app.err"
}

# Whether the app was started and has not exited since.
app_running() { [ -n "$app_pid" ] && process_alive "$app_pid"; }

# Prints the port the app listens on at 127.0.0.1, if it does yet. The preferred port may be taken by another
# instance, so the listening socket of this very process is what tells.
app_port() {
  ss -ltnpH 'src 127.0.0.1' 2>/dev/null | awk -v pid="pid=$app_pid," 'index($0, pid) {
    n = split($4, parts, ":"); print parts[n]; exit }'
}

# Waits until the app listens, it exits, or $SECONDS reaches $1; sets port. Returns 1 unless it listens.
wait_for_app_port() {
  local deadline=$1
  port=""
  while [ "$SECONDS" -lt "$deadline" ] && app_running; do
    port=$(app_port)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  return 1
}

# Prints the ids of the visible windows named exactly "Orvane", one a line.
visible_app_windows() { xdotool search --onlyvisible --name '^Orvane$' 2>/dev/null; }

# Waits until the app shows a window, it exits, or $SECONDS reaches $1; sets window to the first one. Returns 1
# unless a window showed.
wait_for_window() {
  local deadline=$1
  window=""
  while [ "$SECONDS" -lt "$deadline" ] && app_running; do
    window=$(visible_app_windows | head -n1)
    [ -n "$window" ] && return 0
    sleep 0.1
  done
  return 1
}

# Stops the app, if it runs, the way a session ends it (SIGTERM, SIGKILL after 5 s), then kills whatever is left
# of its process tree and of app_children.
stop_app() {
  local pid
  if [ -n "$app_pid" ]; then
    app_children="$app_children $(process_descendants "$app_pid" | tr '\n' ' ')"
    stop_process "$app_pid"
  fi
  for pid in $app_children; do process_alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
  app_pid=""
  app_children=""
  return 0
}

# ---- pictures of the display --------------------------------------------------------------------------------------

# Saves a picture of the window $1 ("root" for the whole screen) to the file $2. import does not return when the
# window it is given has gone away, hence the timeout.
screenshot_window() { timeout 15 import -display "$display" -window "$1" "$2" 2>/dev/null; }

# Prints how many pixels of two pictures differ by more than 10 % (compare may print large counts as 1.3e+06).
differing_pixels() { compare -metric AE -fuzz 10% "$1" "$2" null: 2>&1 | cut -d' ' -f1; }
