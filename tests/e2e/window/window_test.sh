#!/usr/bin/env bash
# Real-window test of the built executable: starts Orvane on a private Xvfb display with a throwaway home, then
# checks that the window shows the web client, that an external link reaches the desktop's default URL handler,
# that downloads land in the user's download directory with free names, and that stopping the app leaves nothing
# behind.
#
# Usage: window_test.sh /path/to/orvane
# The window screenshot is kept at ${ORVANE_E2E_ARTIFACTS:-/tmp}/orvane-window.png.
set -u

# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/app_under_xvfb.sh"

require_app_and_tools "window test" "${1:?usage: window_test.sh /path/to/orvane}" Xvfb xdotool import convert compare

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

prepare_test_run orvane-window-test
passed=0
failures=0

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

# A window that has gone away gives no picture, hence the fallback to the whole screen.
keep_failure_screenshot() {
  [ -n "$display" ] || return
  if [ -n "$window" ] && xdotool getwindowname "$window" >/dev/null 2>&1 &&
    screenshot_window "$window" "$failure_screenshot"; then
    echo "screenshot at failure: $failure_screenshot"
  elif screenshot_window root "$failure_screenshot"; then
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

start_xvfb || { echo "FAIL: could not start Xvfb"; cat "$work/xvfb.log" 2>/dev/null; exit 1; }

# ---- the user's desktop: homes, download directory, default browser -----------------------------------------------

# The app's session lives in $work (start_app "$work" below); its desktop is written before the app starts.
home="$work/home"
data="$work/data"
config="$work/config"
mkdir -p "$home" "$data/applications" "$config"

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

started_at=$SECONDS
start_app "$work"

screen_mean() { convert "$1" -colorspace Gray -format '%[fx:mean]' info:; }
bright_fraction() { convert "$1" -crop "$2" +repage -colorspace Gray -threshold 80% -format '%[fx:mean]' info:; }
mean_saturation() {
  convert "$1" -crop "$2" +repage -fx 'max(r,max(g,b))-min(r,min(g,b))' -format '%[fx:mean]' info:
}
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

# Check 1: the window appears, has its default size and shows the web client's start screen.
wait_for_window $((SECONDS + 30))
app_running || give_up "the app exited before its window appeared"
[ -n "$window" ] || give_up "no visible window named exactly \"Orvane\" within 30 s"
window_seconds=$((SECONDS - started_at))

geometry=$(xdotool getwindowgeometry "$window" | awk '/Geometry:/ { print $2 }')
[ "$geometry" = "$window_size" ] || give_up "the window is $geometry, expected $window_size"

render_summary=""
rendered=0
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ]; do
  if screenshot_window "$window" "$work/first.png" && looks_like_start_screen "$work/first.png"; then
    rendered=1
    break
  fi
  sleep 0.5
done
cp "$work/first.png" "$screenshot" 2>/dev/null && echo "screenshot: $screenshot"
[ "$rendered" = 1 ] || give_up "the window did not show the start screen within 20 s ($render_summary)"
windows=$(visible_app_windows | wc -l)
[ "$windows" = 1 ] || give_up "$windows visible windows are named \"Orvane\", expected one"
pass_check "window \"Orvane\" ($geometry) appeared after ${window_seconds} s and shows the start screen ($render_summary)"

port=$(app_port)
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
  windows=$(visible_app_windows | wc -l)
  title=$(xdotool getwindowname "$window" 2>/dev/null)
  difference=""
  deadline=$((SECONDS + 5))
  while [ "$SECONDS" -lt "$deadline" ]; do
    screenshot_window "$window" "$work/after-external.png" &&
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
      for pid in $app_children; do process_alive "$pid" && left="$left $pid"; done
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
