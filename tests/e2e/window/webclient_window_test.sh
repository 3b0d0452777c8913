#!/usr/bin/env bash
# Real-window test of the web client's desktop sign-in and its screens: Orvane runs on a private Xvfb display,
# relaying to the development service, with a recording fake default browser and an update feed that answers
# slowly, so that the launch gate holds the web client back for a few seconds first. The user starts the sign-in with a
# provider from the keyboard; the fake browser receives the provider's page, follows it (the stand-in provider
# approves at once) and so visits the app's /oauth/desktop, which brings the window back to finish the sign-in with
# the verifier it kept. The window then shows the dashboard, a project whose team is at work, and the agents screen.
# Pictures of each are saved for review.
#
# Usage: webclient_window_test.sh /path/to/orvane
# Pictures: ${ORVANE_E2E_ARTIFACTS:-/tmp}/orvane-webclient-{gate,start,sign-in,dashboard,project,agents}.png
set -u

# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/app_under_xvfb.sh"

require_app_and_tools "web client window test" "${1:?usage: webclient_window_test.sh /path/to/orvane}" \
  Xvfb xdotool import convert compare curl node ss
devservice=$(cd "$(dirname "$0")/../../.." && pwd)/devservice/server.js

artifacts=${ORVANE_E2E_ARTIFACTS:-/tmp}
mkdir -p "$artifacts"
readonly resting_pointer="1300 860"
# Where the service says the provider's sign-in page is: an https page, which the app hands to the default browser.
readonly provider="https://provider.orvane.test"

prepare_test_run orvane-webclient-window-test
passed=0
failures=0
started_at=$SECONDS

fail_check() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  if [ "$failures" = 1 ] && [ -n "$window" ] && screenshot_window "$window" "$artifacts/orvane-webclient-failure.png"; then
    echo "screenshot at failure: $artifacts/orvane-webclient-failure.png"
  fi
}
pass_check() {
  echo "ok: $*"
  passed=$((passed + 1))
}
give_up() {
  fail_check "$*"
  if [ -n "$app_pid" ] && ! app_running; then echo "the app is no longer running"; fi
  echo "---- orvane stderr (last 40 lines) ----"
  tail -n 40 "$work/app.err" 2>/dev/null
  echo "---- fake browser ----"
  cat "$work/browser.log" 2>/dev/null
  echo "web client window test: stopped after $passed checks passed, $failures failed"
  exit 1
}

# ---- the development service and the user's desktop with a fake default browser ----------------------------------

node "$devservice" --port 0 --quiet --event-interval-ms 0 --provider-origin "$provider" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
stop_at_exit "$service_pid"
service=""
for _ in $(seq 100); do
  service=$(sed -n 's|^devservice listening on \(http://127\.0\.0\.1:[0-9]*\)$|\1|p' "$work/service.out")
  [ -n "$service" ] && break
  process_alive "$service_pid" || break
  sleep 0.1
done
[ -n "$service" ] || give_up "the development service did not start"

mkdir -p "$work/data/applications" "$work/config"
# The fake browser writes down every address it is given; the provider's page it opens as a browser would (the
# stand-in provider lives at the service), approving at once and following the provider's redirect back to
# wherever it leads: the app.
cat >"$work/fake-browser" <<BROWSER
#!/bin/sh
for url in "\$@"; do
  printf 'opened %s\n' "\$url" >>"$work/browser.log"
  case "\$url" in
    "$provider"/dev/oauth/authorize\?*)
      page="$service\${url#$provider}"
      landed=\$(curl -s -o /dev/null -L --max-redirs 2 -w '%{http_code} %{url_effective}' "\$page&auto=1")
      printf 'landed %s\n' "\$landed" >>"$work/browser.log" ;;
  esac
done
BROWSER
chmod +x "$work/fake-browser"
cat >"$work/data/applications/orvane-fake-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Orvane test browser
Exec=$work/fake-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
cat >"$work/config/mimeapps.list" <<MIMEAPPS
[Default Applications]
x-scheme-handler/http=orvane-fake-browser.desktop
x-scheme-handler/https=orvane-fake-browser.desktop
MIMEAPPS

start_xvfb || give_up "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
# The feed answers after 4 s, and not with a feed: the launch check takes a while and finds nothing.
start_app "$work" ORVANE_BACKEND_URL="$service" ORVANE_UPDATE_FEED_URL="$service/dev/slow-headers?ms=4000&feed="

deadline=$((SECONDS + 30))
wait_for_window "$deadline"
app_running || give_up "the app exited before its window appeared"
[ -n "$window" ] || give_up "no visible window named \"Orvane\" within 30 s"
wait_for_app_port "$deadline" || give_up "the app did not listen on a port within 30 s"
app="http://127.0.0.1:$port"

# ---- helpers ------------------------------------------------------------------------------------------------------

next_request_index() {
  curl -sf "$service/dev/requests?since=999999999" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).meta.next))'
}

# Prints "<status> <referer>" of each request since $1 with method $2 and a path that begins with $3.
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
    found=$(service_requests "$1" "$2" "$3")
    if [ -n "$found" ] && ! grep -q '^pending ' <<<"$found"; then
      echo "$found"
      return 0
    fi
    sleep 0.2
  done
  echo "$found"
  return 1
}

# The window's picture is dark with some bright text: painted, not blank.
painted() {
  awk -v m="$(convert "$1" -colorspace Gray -format '%[fx:mean]' info:)" \
    -v t="$(convert "$1" -colorspace Gray -threshold 80% -format '%[fx:mean]' info:)" \
    'BEGIN { exit !(m < 0.5 && t > 0.002) }'
}

# Saves the window's picture as orvane-webclient-$1.png once it is painted (up to 10 s).
keep_picture() {
  local shot="$artifacts/orvane-webclient-$1.png" deadline=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if screenshot_window "$window" "$shot" && painted "$shot"; then
      echo "screenshot: $shot"
      return 0
    fi
    sleep 0.25
  done
  return 1
}

# Waits up to 10 s until the window shows another screen than the picture orvane-webclient-$1.png, then lets it
# settle for half a second.
another_screen_than() {
  local deadline=$((SECONDS + 10)) changed
  while [ "$SECONDS" -lt "$deadline" ]; do
    if screenshot_window "$window" "$work/now.png"; then
      changed=$(differing_pixels "$artifacts/orvane-webclient-$1.png" "$work/now.png")
      if awk -v d="$changed" 'BEGIN { exit !(d ~ /^[0-9.e+]+$/ && d + 0 > 5000) }'; then
        sleep 0.5
        return 0
      fi
    fi
    sleep 0.25
  done
  return 1
}

# Gives the web view the keyboard, then presses Tab $1 times and Return.
press_after_tabs() {
  local i
  xdotool windowfocus --sync "$window" 2>/dev/null
  # shellcheck disable=SC2086  # the coordinates are two words on purpose
  xdotool mousemove --window "$window" $resting_pointer click 1
  sleep 0.3
  for i in $(seq "$1"); do
    xdotool key --window "$window" Tab
    sleep 0.05
  done
  xdotool key --window "$window" Return
}

# ---- check 1: the launch gate, then the application's first screen ------------------------------------------------

# The gate's one line of text is all there is on a black window.
deadline=$((SECONDS + 10))
gate=""
while [ "$SECONDS" -lt "$deadline" ]; do
  if screenshot_window "$window" "$artifacts/orvane-webclient-gate.png" &&
    awk -v t="$(convert "$artifacts/orvane-webclient-gate.png" -colorspace Gray -threshold 80% -format '%[fx:mean]' info:)" \
      'BEGIN { exit !(t > 0.0001 && t < 0.002) }'; then
    gate=1
    break
  fi
  sleep 0.2
done
status=$(curl -sf "$app/__orvane/updates")
if [ -z "$gate" ]; then
  fail_check "no launch gate was seen (update status: $status)"
elif [[ $status != '{"checking":true'* ]]; then
  fail_check "the gate showed while the launch check was not running: $status"
else
  echo "screenshot: $artifacts/orvane-webclient-gate.png"
  pass_check "the launch gate holds the web client back while the update check runs"
fi
deadline=$((SECONDS + 30))
until [[ $(curl -sf "$app/__orvane/updates") == '{"checking":false'* ]] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
another_screen_than gate && keep_picture start || give_up "the web client did not show after the launch check"
pass_check "the window shows the web client once the check is over ($((SECONDS - started_at)) s)"

# ---- check 2: the desktop sign-in, started from the keyboard, comes back through the system browser ---------------

# The window goes to the sign-in screen the way the app sends it there after an unfinished outside sign-in.
first=$(next_request_index)
curl -s -o /dev/null "$app/oauth/desktop"
another_screen_than start || give_up "the window did not move to the sign-in screen within 10 s"
keep_picture sign-in
# Email, password, "Sign in", then "Continue with GitHub".
press_after_tabs 4
starts=$(await_request "$first" POST /api/v1/auth/oauth/desktop/start) ||
  give_up "no desktop sign-in start reached the service within 15 s (seen: ${starts:-nothing})"
deadline=$((SECONDS + 15))
until grep -q '^landed ' "$work/browser.log" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
if ! grep -q "^opened $provider/dev/oauth/authorize?" "$work/browser.log" 2>/dev/null; then
  give_up "the provider's page did not reach the default browser: $(cat "$work/browser.log" 2>/dev/null)"
elif ! grep -q "^landed 200 $app/oauth/desktop?code=" "$work/browser.log"; then
  give_up "the browser did not come back to the app's /oauth/desktop: $(cat "$work/browser.log")"
fi
if ! exchanges=$(await_request "$first" POST /api/v1/auth/oauth/desktop/exchange); then
  fail_check "the window did not finish the sign-in within 15 s (seen: ${exchanges:-nothing})"
elif ! grep -q "^200 $app/login?desktopCode=" <<<"$exchanges"; then
  fail_check "the exchange was not made from /login?desktopCode=... or failed: $(tr '\n' ';' <<<"$exchanges")"
elif ! projects=$(await_request "$first" GET /api/v1/projects); then
  fail_check "the dashboard did not load the projects after signing in (seen: ${projects:-nothing})"
elif ! grep -q "^200 $app/dashboard" <<<"$projects"; then
  fail_check "the projects were not loaded by the signed-in dashboard: $(tr '\n' ';' <<<"$projects")"
else
  pass_check "the provider's page opened in the default browser; the browser came back to /oauth/desktop and" \
    "the window finished the sign-in with its own verifier and shows the dashboard"
fi
sleep 1
keep_picture dashboard

# ---- check 3: a project with its team at work ---------------------------------------------------------------------

first=$(next_request_index)
# Five sections of the navigation, "Sign out", then the newest project: "Checkout revamp".
press_after_tabs 7
if ! streams=$(await_request "$first" GET /api/v1/projects/prj_checkout/events/stream); then
  fail_check "the project's live stream was not opened within 15 s (seen: ${streams:-nothing})"
else
  curl -sf -X POST -H 'Content-Type: application/json' -d '{"turns":2,"paceMs":500}' \
    "$service/dev/projects/prj_checkout/activity" >/dev/null || fail_check "the team run did not start"
  sleep 6
  keep_picture project && pass_check "the project page follows its live stream while the team works"
fi

# ---- check 4: the agents screen -----------------------------------------------------------------------------------

# The second section of the navigation. The screen reads the organisation's computers from the cache the
# dashboard filled, so it is told by its picture: another screen than the project's.
press_after_tabs 2
if another_screen_than project && keep_picture agents; then
  pass_check "the agents screen shows the agent panel and the organisation's computers"
else
  fail_check "the window did not move on to the agents screen"
fi

app_running || fail_check "the app exited during the test"
if [ "$failures" -gt 0 ]; then
  echo "---- orvane stderr (last 40 lines) ----"
  tail -n 40 "$work/app.err" 2>/dev/null
  echo "web client window test: $failures of $((passed + failures)) checks failed ($((SECONDS - started_at)) s)"
  exit 1
fi
echo "web client window test: $passed checks passed ($((SECONDS - started_at)) s)"
