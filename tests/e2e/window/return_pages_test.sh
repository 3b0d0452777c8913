#!/usr/bin/env bash
# Real-window test of the pages that bring the user back from the system browser: Orvane runs on a private Xvfb
# display, relaying to the development service, and this script plays the browser. After /oauth/desktop and
# /return/billing answer their pages, the window must have moved to the sign-in and billing screens; each screen
# calls the service as soon as it shows, and the service's request log names the page that called
# (Referer), which proves where the window went.
#
# Usage: return_pages_test.sh /path/to/orvane
# The window after the desktop sign-in came back, and at the first failure, is kept in ${ORVANE_E2E_ARTIFACTS:-/tmp}.
set -u

# shellcheck source-path=SCRIPTDIR source=../lib/app_under_xvfb.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/app_under_xvfb.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/window_checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/window_checks.sh"

require_app_and_tools "return pages test" "${1:?usage: return_pages_test.sh /path/to/orvane}" \
  Xvfb xdotool import convert compare curl node ss

artifacts=${ORVANE_E2E_ARTIFACTS:-/tmp}
mkdir -p "$artifacts"
sign_in_screenshot="$artifacts/orvane-return-pages-sign-in.png"

prepare_test_run orvane-return-pages-test
begin_checks "return pages test" "$artifacts/orvane-return-pages-failure.png"

# ---- the development service, a display, the app -----------------------------------------------------------------

start_devservice --event-interval-ms 0
start_xvfb || give_up "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
start_app "$work" ORVANE_BACKEND_URL="$service"
open_app_window

# The start screen is painted (dark page, bright title) before the browser comes back to the app; until then a
# navigation could race the first load.
deadline=$((SECONDS + 30))
painted=0
while [ "$SECONDS" -lt "$deadline" ]; do
  if screenshot_window "$window" "$work/start.png" &&
    awk -v m="$(convert "$work/start.png" -colorspace Gray -format '%[fx:mean]' info:)" \
      -v t="$(convert "$work/start.png" -crop 400x56+48+62 +repage -colorspace Gray -threshold 80% -format '%[fx:mean]' info:)" \
      'BEGIN { exit !(m < 0.5 && t > 0.05) }'; then
    painted=1
    break
  fi
  sleep 0.25
done
[ "$painted" = 1 ] || give_up "the window did not show the start screen"
echo "orvane (pid $app_pid) on $display serves $app, relaying to $service ($((SECONDS - started_at)) s)"

# ---- helpers ------------------------------------------------------------------------------------------------------

# Fetches a page of the app as the system browser would; leaves "<status>" in $page_status and the body in $page.
fetch_page() {
  page_status=$(curl -s -o "$work/page.html" -w '%{http_code}' "$@")
  page=$(cat "$work/page.html" 2>/dev/null)
}

# ---- check 1: the desktop sign-in comes back ----------------------------------------------------------------------

# The flow as the web client starts it: a PKCE challenge and the app's port, then the provider page, approved at
# once, which sends the browser to the app's /oauth/desktop with a one-time code.
challenge=$(node -e 'const c = require("node:crypto"); console.log(c.createHash("sha256").update(c.randomBytes(32)).digest("base64url"))')
provider_url=$(curl -sf -X POST -H 'Content-Type: application/json' \
  -d "{\"provider\":\"github\",\"challenge\":\"$challenge\",\"challengeMethod\":\"S256\",\"port\":$port}" \
  "$service/api/v1/auth/oauth/desktop/start" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).data.url))')
[ -n "$provider_url" ] || give_up "the service did not start a desktop sign-in"
callback=$(curl -s -o /dev/null -w '%{redirect_url}' "$provider_url&auto=1")
code=$(sed -n 's|.*[?&]code=\([A-Za-z0-9_-]*\).*|\1|p' <<<"$callback")
[[ $callback == "$app/oauth/desktop?"* && -n $code ]] || give_up "the provider page sent the browser to \"$callback\""

first=$(next_request_index)
# Another Host is refused before anything happens in the window.
fetch_page -H "Host: localhost:$port" "$app/oauth/desktop?code=wrong-host-code"
[ "$page_status" = 421 ] || fail_check "/oauth/desktop with Host localhost:$port answered $page_status, expected 421"

fetch_page "$callback"
if [ "$page_status" != 200 ] || ! grep -q 'Signed in to Orvane' <<<"$page"; then
  fail_check "/oauth/desktop?code=... answered $page_status without \"Signed in to Orvane\": $(head -c 300 <<<"$page")"
fi
# The window holds no verifier (it did not start this flow), so it must not hand the code to the service: it
# shows the sign-in screen saying the sign-in was started elsewhere instead of the start screen.
changed=""
deadline=$((SECONDS + 10))
while [ "$SECONDS" -lt "$deadline" ]; do
  screenshot_window "$window" "$work/signed-in-page.png" &&
    changed=$(differing_pixels "$work/start.png" "$work/signed-in-page.png")
  another_screen "$changed" && break
  sleep 0.25
done
cp "$work/signed-in-page.png" "$sign_in_screenshot" 2>/dev/null && echo "screenshot: $sign_in_screenshot"
# Long enough for a stray exchange to have reached the service.
sleep 1
exchanges=$(service_requests "$first" POST /api/v1/auth/oauth/desktop/exchange)
if ! another_screen "$changed"; then
  fail_check "the window's picture did not change after /oauth/desktop ($changed pixels differ from the start screen)"
elif [ -n "$exchanges" ]; then
  fail_check "the window exchanged a code it held no verifier for: $(tr '\n' ';' <<<"$exchanges")"
else
  pass_check "/oauth/desktop answered \"Signed in to Orvane\"; the window moved to /login?desktopCode=<code>," \
    "held no verifier and so sent no exchange ($changed pixels changed)"
fi

# ---- check 2: back from checkout ----------------------------------------------------------------------------------

first=$(next_request_index)
fetch_page "$app/return/billing?checkout=success&payment=pay_ABC123&secret=dropped"
if [ "$page_status" != 200 ] || ! grep -q 'All set' <<<"$page"; then
  fail_check "/return/billing answered $page_status without \"All set\": $(head -c 300 <<<"$page")"
fi
# The billing screen asks for the user and their plan; signed out, the access layer then tries a refresh and
# goes to sign-in, which is why a 401 is the expected answer here.
expected_page="$app/billing?checkout=success&payment=pay_ABC123"
if ! plan_requests=$(await_request "$first" GET /api/v1/auth/me); then
  fail_check "the billing screen's request did not reach the service within 15 s (seen: ${plan_requests:-nothing})"
elif ! grep -qxF "401 $expected_page" <<<"$plan_requests"; then
  fail_check "expected GET /api/v1/auth/me from $expected_page, the service saw: $(tr '\n' ';' <<<"$plan_requests")"
else
  pass_check "/return/billing answered \"All set\"; the window moved to /billing?checkout=success&payment=pay_ABC123" \
    "(the unknown parameter left behind) and asked the service for the plan"
fi

# ---- nothing came from the refused request ------------------------------------------------------------------------

if service_requests 0 POST /api/v1/auth/oauth/desktop/exchange | grep -q 'wrong-host-code'; then
  fail_check "the request with the wrong Host moved the window"
elif ! app_running; then
  fail_check "the app exited during the test"
else
  pass_check "the request with the wrong Host did not reach the window; the app still runs"
fi

finish_checks
