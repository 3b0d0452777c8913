#!/usr/bin/env bash
# Real-window test of the built executable: starts Orvane on a private Xvfb display with a throwaway home, then
# checks that the window shows the web client, that an external link reaches the desktop's default URL handler,
# that downloads land in the user's download directory with free names, and that stopping the app leaves nothing
# behind.
#
# Usage: window_test.sh /path/to/orvane
# The window screenshot is kept at ${ORVANE_E2E_ARTIFACTS:-/tmp}/orvane-window.png.
set -u

orvane=${1:?usage: window_test.sh /path/to/orvane}
[ -x "$orvane" ] || { echo "window test: $orvane is not an executable" >&2; exit 2; }
orvane=$(cd "$(dirname "$orvane")" && pwd)/$(basename "$orvane")
for tool in Xvfb xdotool import convert compare; do
  command -v "$tool" >/dev/null || { echo "window test: $tool is not installed" >&2; exit 2; }
done

artifacts=${ORVANE_E2E_ARTIFACTS:-/tmp}
mkdir -p "$artifacts"
screenshot="$artifacts/orvane-window.png"
failure_screenshot="$artifacts/orvane-window-failure.png"

# Where the start screen puts things, in page pixels of the 1440x900 window (pinned by the web client's styles).
readonly window_size="1440x900"
readonly external_link_centre="228 246"
readonly download_link_centre="228 314"
readonly title_box="400x56+48+62"
readonly accent_box="88x4+52+41"
readonly resting_pointer="1300 800"  # over nothing that reacts to hover
readonly external_url="https://example.com/orvane-external-test"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-window-test.XXXXXX")
xvfb_pid=""
app_pid=""
app_children=""
display=""
window=""
passed=0
failures=0

# Alive and not a zombie: where pid 1 does not reap, orphans that have exited stay behind as zombies.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
app_running() { [ -n "$app_pid" ] && alive "$app_pid"; }

cleanup() {
  local pid
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    app_children="$app_children $(pgrep -P "$app_pid" 2>/dev/null | tr '\n' ' ')"
    kill -TERM "$app_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  for pid in $app_children; do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A failed check prints one line and the run goes on where later checks still make sense. The first failure also
# keeps a picture of the window as it was then.
fail_check() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  [ "$failures" = 1 ] && keep_failure_screenshot
}
pass_check() {
  echo "ok: $*"
  passed=$((passed + 1))
}

# import does not return when the window it is given has gone away, hence the timeout and the fallback to root.
shoot() { timeout 15 import -display "$display" -window "$1" "$2" 2>/dev/null; }

keep_failure_screenshot() {
  [ -n "$display" ] || return
  if [ -n "$window" ] && xdotool getwindowname "$window" >/dev/null 2>&1 && shoot "$window" "$failure_screenshot"; then
    echo "screenshot at failure: $failure_screenshot"
  elif shoot root "$failure_screenshot"; then
    echo "screenshot of the whole screen at failure: $failure_screenshot"
  fi
}

print_diagnostics() {
  if [ -n "$app_pid" ] && ! app_running; then echo "the app is no longer running"; fi
  echo "---- orvane stderr (last 60 lines) ----"
  tail -n 60 "$work/app.err" 2>/dev/null
  echo "---- end of orvane stderr ----"
}

# Stops the run after a failure that leaves nothing sensible to check.
give_up() {
  fail_check "$*"
  print_diagnostics
  echo "window test: stopped after $passed checks passed, $failures failed"
  exit 1
}

# ---- a private X display ------------------------------------------------------------------------------------------

start_xvfb() {
  local n lock
  for n in $(seq 90 130); do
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

start_xvfb || { echo "FAIL: could not start Xvfb on any display from :90 to :130"; cat "$work/xvfb.log" 2>/dev/null; exit 1; }
export DISPLAY="$display"
unset XAUTHORITY

# ---- the user's desktop: homes, download directory, default browser -----------------------------------------------

home="$work/home"
data="$work/data"
config="$work/config"
cache="$work/cache"
runtime="$work/runtime"
mkdir -p "$home" "$data/applications" "$config" "$cache" "$runtime"
chmod 700 "$runtime"

# shellcheck disable=SC2016  # $HOME is for the app to expand
printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' >"$config/user-dirs.dirs"

opened="$work/opened-urls"
cat >"$work/fake-browser" <<EOF
#!/bin/sh
for url in "\$@"; do printf '%s\n' "\$url" >>"$opened"; done
EOF
chmod +x "$work/fake-browser"
cat >"$data/applications/orvane-fake-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Orvane test browser
Exec=$work/fake-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
NoDisplay=true
EOF
cat >"$config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=orvane-fake-browser.desktop
x-scheme-handler/https=orvane-fake-browser.desktop
x-scheme-handler/mailto=orvane-fake-browser.desktop
EOF

# ---- the app ------------------------------------------------------------------------------------------------------

# No session bus: GIO launches the default handler without one, and a bus address that leads nowhere keeps GDBus
# from auto-launching daemons (and the accessibility bus) that would outlive the test.
started_at=$SECONDS
(
  cd "$work" &&
    exec env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u XDG_CONFIG_DIRS -u GDK_SCALE -u GDK_DPI_SCALE \
      -u DESKTOP_SESSION -u SESSION_MANAGER \
      GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus" \
      HOME="$home" XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$config" XDG_CACHE_HOME="$cache" \
      XDG_RUNTIME_DIR="$runtime" DISPLAY="$display" \
      "$orvane" >"$work/app.out" 2>"$work/app.err"
) &
app_pid=$!

screen_mean() { convert "$1" -colorspace Gray -format '%[fx:mean]' info:; }
bright_fraction() { convert "$1" -crop "$2" +repage -colorspace Gray -threshold 80% -format '%[fx:mean]' info:; }
mean_saturation() {
  convert "$1" -crop "$2" +repage -fx 'max(r,max(g,b))-min(r,min(g,b))' -format '%[fx:mean]' info:
}
differing_pixels() { compare -metric AE -fuzz 10% "$1" "$2" null: 2>&1 | cut -d' ' -f1; }
# Up to 2000 pixels: a hover outline, not another page (compare may print large counts as 1.3e+06).
nearly_same() { awk -v d="$1" 'BEGIN { exit !(d ~ /^[0-9.e+]+$/ && d + 0 < 2000) }'; }

# The start screen is painted: dark page, white title, coloured accent bar.
looks_like_start_screen() {
  local shot=$1 mean title accent
  mean=$(screen_mean "$shot") || return 1
  title=$(bright_fraction "$shot" "$title_box") || return 1
  accent=$(mean_saturation "$shot" "$accent_box") || return 1
  render_summary="mean $mean, bright title pixels $title, accent saturation $accent"
  awk -v m="$mean" -v t="$title" -v a="$accent" 'BEGIN { exit !(m < 0.5 && t > 0.05 && a > 0.3) }'
}

visible_windows() { xdotool search --onlyvisible --name '^Orvane$' 2>/dev/null; }

# Check 1: the window appears, has its default size and shows the web client's start screen.
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
  app_running || break
  window=$(visible_windows | head -n1)
  [ -n "$window" ] && break
  sleep 0.1
done
app_running || give_up "the app exited before its window appeared"
[ -n "$window" ] || give_up "no visible window named exactly \"Orvane\" within 30 s"
window_seconds=$((SECONDS - started_at))

geometry=$(xdotool getwindowgeometry "$window" | awk '/Geometry:/ { print $2 }')
[ "$geometry" = "$window_size" ] || give_up "the window is $geometry, expected $window_size"

render_summary=""
rendered=0
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ]; do
  if shoot "$window" "$work/first.png" && looks_like_start_screen "$work/first.png"; then
    rendered=1
    break
  fi
  sleep 0.5
done
cp "$work/first.png" "$screenshot" 2>/dev/null && echo "screenshot: $screenshot"
[ "$rendered" = 1 ] || give_up "the window did not show the start screen within 20 s ($render_summary)"
windows=$(visible_windows | wc -l)
[ "$windows" = 1 ] || give_up "$windows visible windows are named \"Orvane\", expected one"
pass_check "window \"Orvane\" ($geometry) appeared after ${window_seconds} s and shows the start screen ($render_summary)"

port=$(ss -ltnpH 2>/dev/null | awk -v pid="pid=$app_pid," 'index($0, pid) { n = split($4, a, ":"); print a[n]; exit }')
[ -n "$port" ] && echo "orvane (pid $app_pid) serves on 127.0.0.1:$port"

click_at() {
  # shellcheck disable=SC2086  # the coordinates are two words on purpose
  xdotool mousemove --window "$window" $1 click 1 mousemove --window "$window" $resting_pointer
}

# Check 2: an external link goes to the default URL handler, and the window stays on the start screen.
click_at "$external_link_centre"
deadline=$((SECONDS + 10))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ -s "$opened" ] && break
  sleep 0.1
done
if [ ! -s "$opened" ]; then
  fail_check "clicking #external-link did not reach the default URL handler within 10 s"
elif [ "$(cat "$opened")" != "$external_url" ]; then
  fail_check "the default URL handler received \"$(tr '\n' ' ' <"$opened")\", expected \"$external_url\""
else
  windows=$(visible_windows | wc -l)
  title=$(xdotool getwindowname "$window" 2>/dev/null)
  difference=""
  deadline=$((SECONDS + 5))
  while [ "$SECONDS" -lt "$deadline" ]; do
    shoot "$window" "$work/after-external.png" &&
      difference=$(differing_pixels "$work/first.png" "$work/after-external.png")
    nearly_same "$difference" && break
    sleep 0.25
  done
  if [ "$windows" != 1 ] || [ "$title" != "Orvane" ]; then
    fail_check "after the external link: $windows visible \"Orvane\" windows, title \"$title\""
  elif ! nearly_same "$difference"; then
    cp "$work/after-external.png" "$artifacts/orvane-window-after-external-link.png" 2>/dev/null
    fail_check "after the external link the window changed: $difference pixels differ from the start screen" \
      "(see $artifacts/orvane-window-after-external-link.png)"
  else
    pass_check "external link opened in the default URL handler; the window still shows the start screen"
  fi
fi

handled_before_downloads=$(cat "$opened" 2>/dev/null)

downloads="$home/Downloads"
printf 'Orvane sample report\n' >"$work/expected-report"

# Waits up to 15 s for a download to arrive complete under the given name.
wait_for_download() {
  local deadline=$((SECONDS + 15))
  while [ "$SECONDS" -lt "$deadline" ]; do
    cmp -s "$work/expected-report" "$downloads/$1" && return 0
    app_running || return 1
    sleep 0.1
  done
  return 1
}
download_listing() {
  local names
  names=$(find "$downloads" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | LC_ALL=C sort | paste -sd '|')
  echo "${names:-nothing}"
}

# Check 3: a download link saves under its suggested name in the user's download directory.
click_at "$download_link_centre"
if wait_for_download "report.txt"; then
  pass_check "download saved as Downloads/report.txt"
else
  fail_check "no complete Downloads/report.txt within 15 s (Downloads holds: $(download_listing))"
fi

# Check 4: downloading it again keeps the first copy and saves the second under a numbered name.
click_at "$download_link_centre"
if ! wait_for_download "report (1).txt"; then
  fail_check "no complete \"Downloads/report (1).txt\" within 15 s (Downloads holds: $(download_listing))"
elif ! cmp -s "$work/expected-report" "$downloads/report.txt"; then
  fail_check "the second download changed Downloads/report.txt"
elif [ "$(download_listing)" != "report (1).txt|report.txt" ]; then
  fail_check "Downloads holds other files too: $(download_listing)"
elif [ "$(cat "$opened" 2>/dev/null)" != "$handled_before_downloads" ]; then
  fail_check "downloading called the default URL handler: $(tr '\n' ' ' <"$opened")"
else
  pass_check "second download saved as \"Downloads/report (1).txt\", the first copy kept"
fi

# Check 5: the app stops on SIGTERM and its web processes go with it.
if ! app_running; then
  fail_check "the app exited during the test"
else
  app_children=$(pgrep -P "$app_pid" | tr '\n' ' ')
  kill -TERM "$app_pid"
  deadline=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$deadline" ] && app_running; do sleep 0.1; done
  if app_running; then
    fail_check "the app was still running 10 s after SIGTERM"
  else
    wait "$app_pid" 2>/dev/null
    app_pid=""
    left=""
    deadline=$((SECONDS + 5))
    while [ "$SECONDS" -lt "$deadline" ]; do
      left=""
      for pid in $app_children; do alive "$pid" && left="$left $pid"; done
      [ -z "$left" ] && break
      sleep 0.1
    done
    if [ -n "$left" ]; then
      fail_check "processes of the app outlived it by 5 s:$(for pid in $left; do printf ' %s' "$(ps -o pid=,comm= -p "$pid")"; done)"
    else
      pass_check "the app stopped on SIGTERM and its web processes went with it"
    fi
  fi
fi

if [ "$failures" -gt 0 ]; then
  print_diagnostics
  echo "window test: $failures of $((passed + failures)) checks failed ($((SECONDS - started_at)) s)"
  exit 1
fi
echo "window test: $passed checks passed ($((SECONDS - started_at)) s)"
