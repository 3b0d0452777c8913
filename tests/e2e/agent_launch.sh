#!/usr/bin/env bash
# Launches the built executable on a private Xvfb display with a throwaway home, twice: once with a saved agent
# choice, which must already be resumed when the agent status is first read, and once without, which must show
# the status of a fresh installation.
#
# Usage: agent_launch.sh /path/to/orvane
set -u

orvane=${1:?usage: agent_launch.sh /path/to/orvane}
[ -x "$orvane" ] || { echo "agent launch: $orvane is not an executable" >&2; exit 2; }
orvane=$(cd "$(dirname "$orvane")" && pwd)/$(basename "$orvane")
for tool in Xvfb xdotool curl ss; do
  command -v "$tool" >/dev/null || { echo "agent launch: $tool is not installed" >&2; exit 2; }
done

readonly initial_status='{"available":true,"agents":["codex","claude","gemini"],"step":"idle","agent":null,"code":null,"login_url":null,"accepts_code":false,"detail":null,"error":null,"device_id":null}'

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-agent-launch.XXXXXX")
xvfb_pid=""
app_pid=""
display=""
failures=0

stop_app() {
  local children
  [ -n "$app_pid" ] || return 0
  children=$(pgrep -P "$app_pid" 2>/dev/null | tr '\n' ' ')
  kill -TERM "$app_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  # shellcheck disable=SC2086  # one pid per word
  [ -z "$children" ] || kill -KILL $children 2>/dev/null
  app_pid=""
}

cleanup() {
  stop_app
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

start_xvfb() {
  local n lock
  for n in $(seq 131 170); do
    lock="/tmp/.X$n-lock"
    [ -e "$lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    # Ready once the lock names this server (another run may win the race for the number) and a client gets in.
    for _ in $(seq 100); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      if [ "$(tr -d ' \n' 2>/dev/null <"$lock")" = "$xvfb_pid" ] &&
        DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1; then
        display=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill -KILL "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  done
  return 1
}

# Starts the app with a home of its own under $work/$1 and waits until its server listens; sets app_pid and port.
start_app() {
  local home="$work/$1"
  mkdir -p "$home/home" "$home/data" "$home/config" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  (
    cd "$home" &&
      exec env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u XDG_CONFIG_DIRS -u ORVANE_BACKEND_URL \
        GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-session-bus" \
        HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
        XDG_RUNTIME_DIR="$home/runtime" DISPLAY="$display" \
        "$orvane" >"$home/app.out" 2>"$home/app.err"
  ) &
  app_pid=$!
  port=""
  # The preferred port may be taken by another instance; the listening socket of this process tells.
  for _ in $(seq 300); do
    kill -0 "$app_pid" 2>/dev/null || break
    port=$(ss -ltnpH 'src 127.0.0.1' 2>/dev/null | awk -v pid="pid=$app_pid," 'index($0, pid) {
      n = split($4, parts, ":"); print parts[n]; exit }')
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "stderr of the app:"; cat "$home/app.err"
  return 1
}

agent_status() {
  curl --silent --show-error --max-time 5 -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/__orvane/agent"
}

start_xvfb || { echo "FAIL: could not start Xvfb on any display from :131 to :170"; cat "$work/xvfb.log"; exit 1; }

# ---- a saved choice of gemini -------------------------------------------------------------------------------------

saved="$work/saved/data/io.orvane.desktop"
mkdir -p "$saved"
printf '{"agent":"gemini","note":"kept from an earlier version"}' >"$saved/agent.json"
if start_app saved; then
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
  [ "$(cat "$saved/agent.json")" = '{"agent":"gemini","note":"kept from an earlier version"}' ] &&
    pass "agent.json is left as it was" || fail "agent.json changed: $(cat "$saved/agent.json")"
  stop_app
else
  fail "the app with a saved choice did not start listening"
fi

# ---- no saved choice ----------------------------------------------------------------------------------------------

if start_app fresh; then
  status=$(agent_status)
  [ "$status" = "$initial_status" ] && pass "a fresh installation shows the initial status" ||
    fail "a fresh installation shows: $status"
  [ ! -e "$work/fresh/data/io.orvane.desktop/agent.json" ] && pass "no agent.json appears" ||
    fail "an agent.json appeared"
  stop_app
else
  fail "the app without a saved choice did not start listening"
fi

[ "$failures" = 0 ] || exit 1
echo "agent launch: all checks passed"
