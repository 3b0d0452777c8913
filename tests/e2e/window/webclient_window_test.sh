#!/usr/bin/env bash
# Real-window test of the web client's desktop sign-in and its screens: Orvane runs on a private Xvfb display,
# relaying to the development service, with a recording fake default browser and an update feed that answers
# slowly, so that the launch gate holds the web client back for a few seconds first. The user starts the sign-in with a
# provider from the keyboard; the fake browser receives the provider's page, follows it (the stand-in provider
# approves at once) and so visits the app's /oauth/desktop, which brings the window back to finish the sign-in with
# the verifier it kept. The window then shows the dashboard, a project whose team is at work, and the agents screen,
# where connecting Claude Code (a fake that is not signed in, on a Node.js runtime from a local mirror) brings the
# agent panel to the tool's sign-in. Pictures of each are saved for review.
#
# Usage: webclient_window_test.sh /path/to/orvane
# Pictures: ${ORVANE_E2E_ARTIFACTS:-/tmp}/orvane-webclient-{gate,start,sign-in,dashboard,project,agents,agent-sign-in}.png
set -u

# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/app_under_xvfb.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/window_checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/window_checks.sh"

require_app_and_tools "web client window test" "${1:?usage: webclient_window_test.sh /path/to/orvane}" \
  Xvfb xdotool xclip import convert compare curl node ss tar

artifacts=${ORVANE_E2E_ARTIFACTS:-/tmp}
mkdir -p "$artifacts"
readonly resting_pointer="1300 860"
# Where the service says the provider's sign-in page is: an https page, which the app hands to the default browser.
readonly provider="https://provider.orvane.test"

prepare_test_run orvane-webclient-window-test
begin_checks "web client window test" "$artifacts/orvane-webclient-failure.png"
extra_logs+=(browser.log)

# ---- the development service and the user's desktop with a fake default browser ----------------------------------

start_devservice --event-interval-ms 0 --provider-origin "$provider"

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

# Agent tools: a Node.js runtime from a local mirror of this machine's node, and a Claude Code that is not signed
# in, whose sign-in prints its address and then waits for a code.
start_helper "$work/mirror.log" 's/^node mirror \(http[^ ]*\) sha256 \([0-9a-f]*\)$/\1 \2/p' 180 \
  "$(dirname "$0")/../../../scripts/node_mirror" "$(dirname "$orvane")/node-mirror" ||
  give_up "the local Node.js mirror did not start"
mirror=$helper_value
readonly sign_in_address="https://claude.example.invalid/oauth/authorize?client_id=orvane-test"
mkdir -p "$work/home/.local/bin"
cat >"$work/home/.local/bin/claude" <<CLAUDE
#!/bin/sh
case "\$1 \$2" in
  "auth status") echo '{"loggedIn":false}'; exit 1 ;;
  "auth login")
    echo "Browser didn't open? Use the url below to sign in:"
    echo "$sign_in_address"
    read -r code
    exit 1 ;;
esac
exit 2
CLAUDE
chmod +x "$work/home/.local/bin/claude"

start_xvfb || give_up "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
# The feed answers after 4 s, and not with a feed: the launch check takes a while and finds nothing.
start_app "$work" ORVANE_BACKEND_URL="$service" ORVANE_UPDATE_FEED_URL="$service/dev/slow-headers?ms=4000&feed=" \
  NODEJS_ORG_MIRROR="${mirror%% *}" ORVANE_NODE_SHA256="${mirror##* }"
open_app_window

# ---- helpers ------------------------------------------------------------------------------------------------------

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
      if another_screen "$changed"; then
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

# ---- check 5: the agent panel while the agent signs in -------------------------------------------------------------

# "Connect Claude": the panel's second button, after the five links of the navigation and "Connect ChatGPT".
press_after_tabs 7
deadline=$((SECONDS + 150))
status=""
until [ "$SECONDS" -ge "$deadline" ]; do
  status=$(curl -sf "$app/__orvane/agent")
  case "$status" in
    *'"step":"signing_in","agent":"claude"'*'"login_url":"'*'"accepts_code":true'*) break ;;
    *'"step":"failed"'*) break ;;
  esac
  sleep 0.5
done
if [[ $status != *'"step":"signing_in","agent":"claude"'*'"accepts_code":true'* ]]; then
  fail_check "the agent setup did not reach Claude's sign-in within 150 s: $status"
else
  # The panel reads the status every second; then the picture, and at that moment the page's own text and markup
  # as the window copies them (everything selected, then copied), while the setup still waits for the code.
  sleep 2
  if ! keep_picture agent-sign-in; then
    fail_check "the window's picture during the sign-in is blank or all one colour"
  else
    colours=$(convert "$artifacts/orvane-webclient-agent-sign-in.png" -format '%k' info:)
    xdotool windowfocus --sync "$window" 2>/dev/null
    # shellcheck disable=SC2086  # the coordinates are two words on purpose
    xdotool mousemove --window "$window" $resting_pointer click 1
    sleep 0.3
    xdotool key --window "$window" ctrl+a
    sleep 0.2
    xdotool key --window "$window" ctrl+c
    sleep 0.5
    timeout 5 xclip -o -selection clipboard >"$work/panel.txt" 2>/dev/null
    timeout 5 xclip -o -selection clipboard -t text/html >"$work/panel.html" 2>/dev/null
    after=$(curl -sf "$app/__orvane/agent")
    missing=""
    for text in "Claude · Claude Code" "Signing in with Claude" \
      "Finish signing in with your Claude account in your browser, then come back here." \
      "Open the sign-in page again" "Send"; do
      grep -qF "$text" "$work/panel.txt" || missing="$missing \"$text\""
    done
    for markup in "href=\"$sign_in_address\"" 'placeholder="Claude showed you a code? Paste it here"'; do
      grep -qF "$markup" "$work/panel.html" || missing="$missing $markup"
    done
    if [ -n "$missing" ]; then
      fail_check "the window's page lacks$missing during the sign-in; it reads: $(tr '\n' ' ' <"$work/panel.txt" | head -c 600)"
    elif [[ $after != *'"step":"signing_in"'* ]]; then
      fail_check "the setup left the sign-in while the picture was taken: $after"
    elif [ "$colours" -le 1 ]; then
      fail_check "the picture of the sign-in is all one colour"
    else
      pass_check "the agent panel shows Claude's sign-in: the checklist, the sign-in link to the tool's address and" \
        "the code field ($colours colours in the picture)"
    fi
  fi
fi

app_running || fail_check "the app exited during the test"
finish_checks
