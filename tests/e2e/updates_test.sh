#!/usr/bin/env bash
# Signed updates with the real executable against a local https feed made by scripts/sign-release and trusted
# through a test certificate authority:
#   1. a UI build is installed, reported by /__orvane/updates, and served after the apply with kind=ui;
#   2. an application update of a portable tree is installed, and the restart with kind=app runs the new version:
#      the same process now runs the next version's executable, which takes a UI build that only that version
#      may use and does not install itself again;
#   3. the authority is found through SSL_CERT_DIR (a hashed directory, in a list) as well as SSL_CERT_FILE; a
#      hashed directory without it fails both checks with the TLS library's reason and changes nothing;
#   4. the application is killed with SIGKILL at random moments during both installations, and every time the
#      installation and each UI build directory are whole (the old tree or the new one, never a mixture) and
#      what is left launches and serves the web client.
# Usage: updates_test.sh path/to/orvane path/to/orvane-next [kill rounds]
# ORVANE_VERSION and ORVANE_NEXT_VERSION are the two executables' versions (CTest passes them); by default the
# web client's version and the one a patch above it, as the build makes them.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=lib/app_under_xvfb.sh
source "$here/lib/app_under_xvfb.sh"
# shellcheck source=lib/update_feed.sh
source "$here/lib/update_feed.sh"
require_app_and_tools updates_test "$1" Xvfb xdotool openssl minisign node curl tar strip
[ -x "${2:-}" ] || { echo "updates_test: ${2:-the next version} is not an executable" >&2; exit 2; }
next_executable=$2
rounds=${3:-16}
old=${ORVANE_VERSION:-$(node -e 'process.stdout.write(require(process.argv[1]).version)' "$top/web/package.json")}
next=${ORVANE_NEXT_VERSION:-${old%.*}.$((${old##*.} + 1))}
prepare_test_run orvane-updates

fail() {
  echo "updates_test: $1" >&2
  for f in "$work"/*/app.err; do [ -f "$f" ] && { echo "---- $f"; tail -n 20 "$f"; }; done >&2
  exit 1
}

start_xvfb || fail "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"

# ---- the feed, its authority in a hashed directory, and an unrelated authority ----
start_update_feed || fail "no update feed"
# The same authority in a hashed directory, as OpenSSL looks authorities up by subject; and a hashed directory that
# holds only an unrelated authority.
mkdir -p "$work/authorities" "$work/other-authorities" "$work/no-authorities"
cp "$work/ca.pem" "$work/authorities/"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Unrelated test authority" \
  -keyout "$work/other.key" -out "$work/other-authorities/other.pem" >/dev/null 2>&1 || fail "no second authority"
openssl rehash "$work/authorities" "$work/other-authorities" >/dev/null 2>&1 || fail "openssl rehash failed"

# ---- what the feed offers ----
embedded=$(node -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1])).build))' \
  "$top/web/dist/ui-version.json")
ui_build=$((embedded + 1))
mkdir -p "$work/bundle"
cp -r "$top/web/dist/." "$work/bundle/"
printf '{"build":%s,"appVersion":"%s"}' "$ui_build" "$old" >"$work/bundle/ui-version.json"
sed -i 's|</head>|<meta name="orvane-e2e-build" content="downloaded"></head>|' "$work/bundle/index.html"
# Enough bytes that an installation takes long enough to be killed in the middle of it.
head -c 24000000 /dev/urandom >"$work/bundle/assets/e2e-padding.bin"
tar -czf "$work/ui.tar.gz" -C "$work/bundle" .

# The two portable trees, as scripts/package lays them out. Stripped, as packages are: debugging information would
# only be copied around by every round below.
old_tree="$work/reference/orvane-$old"
new_tree="$work/reference/orvane-$next"
mkdir -p "$old_tree" "$new_tree"
strip -o "$old_tree/orvane" "$orvane" || fail "cannot strip $orvane"
strip -o "$new_tree/orvane" "$next_executable" || fail "cannot strip $next_executable"
for tree in "$old_tree" "$new_tree"; do
  cp "$top/resources/orvane-bridge.js" "$tree/"
  : >"$tree/.orvane-portable"
done
# Enough bytes that an installation takes long enough to be killed in the middle of it.
head -c 40000000 /dev/urandom >"$new_tree/payload.bin"
package="$work/orvane-$next-linux-x86_64.tar.gz"
tar -czf "$package" -C "$work/reference" "orvane-$next"

offer_app() {  # $1: the version latest.json names
  sign_feed --package "$package" --version "$1" || fail "sign-release failed"
}
offer_ui() {  # $1: the lowest application version that may take the build
  sign_feed --ui-bundle "$work/ui.tar.gz" --min-app-version "$1" || fail "sign-release failed"
}
offer_ui "$old"
offer_app "$old"

install_portable() {  # $1: run directory; copies the old tree there
  rm -rf "$1/install"
  mkdir -p "$1/install"
  cp -a "$old_tree" "$1/install/"
}
# The installation's executable; its directory keeps the old version's name whatever version it holds.
installed() { echo "$1/install/orvane-$old/orvane"; }
launch() {  # $1: run directory; further NAME=VALUE arguments replace the default trust of the test authority
  local dir=$1
  shift
  [ $# -gt 0 ] || set -- SSL_CERT_FILE="$work/ca.pem"
  orvane=$(installed "$dir")
  start_app "$dir" "$@" ORVANE_UPDATE_FEED_URL="$feed" ORVANE_BACKEND_URL=http://127.0.0.1:9
}
status() { curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/__orvane/updates"; }
wait_status() {  # $1: a pattern the status document must match; $2: seconds
  local deadline=$((SECONDS + $2)) now
  while [ "$SECONDS" -lt "$deadline" ]; do
    now=$(status)
    [[ $now == $1 ]] && return 0
    sleep 0.2
  done
  fail "status never matched $1 (last: ${now:-none})"
}

# ---- 1. a UI build ----
run="$work/ui"
install_portable "$run"
launch "$run"
wait_for_app_port $((SECONDS + 30)) || fail "the app did not listen"
for _ in $(seq 300); do grep -qx "orvane: UI build $ui_build downloaded" "$run/app.err" && break; sleep 0.2; done
grep -qx "orvane: UI build $ui_build downloaded" "$run/app.err" || fail "no download line"
# The web client's launch gate may apply a build that arrives during the launch check itself; otherwise the
# build waits for the apply.
wait_status '{"checking":false,"ui":*,"app":null}' 60
if [ "$(status)" = "{\"checking\":false,\"ui\":$ui_build,\"app\":null}" ]; then
  apply=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Host: 127.0.0.1:$port" -H 'x-orvane-update: 1' \
    "http://127.0.0.1:$port/__orvane/updates/apply?kind=ui")
  [ "$apply" = 204 ] || [ "$apply" = 409 ] || fail "apply kind=ui answered $apply"
fi
[ "$(status)" = '{"checking":false,"ui":null,"app":null}' ] || fail "the build still waits: $(status)"
curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/" | grep -q 'orvane-e2e-build' ||
  fail "the downloaded build is not served after the apply"
diff -r "$work/bundle" "$run/data/io.orvane.desktop/ui/$ui_build" >/dev/null || fail "the installed build differs"
stop_app
echo "updates_test: UI build $ui_build installed, reported and served"

# ---- 2. an application update, the authority found through SSL_CERT_DIR ----
# Only the next version may take this UI build: after the restart, taking it shows which version runs.
offer_ui "$next"
offer_app "$next"
run="$work/app"
install_portable "$run"
old_file=$(stat -c %i "$(installed "$run")")
launch "$run" SSL_CERT_DIR="$work/no-authorities:$work/authorities"
wait_for_app_port $((SECONDS + 30)) || fail "the app did not listen"
# The restart replaces the process's executable in place: the same process id, the file now installed.
runs_new_version() {
  local running
  running=$(stat -Lc %i "/proc/$app_pid/exe" 2>/dev/null)
  [ "$running" != "$old_file" ] && [ "$running" = "$(stat -c %i "$(installed "$run")")" ]
}
# The web client's launch gate restarts into an update found by the launch check itself; otherwise the restart
# is asked for here, as the update banner would.
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ] && ! runs_new_version &&
  [ "$(status)" != "{\"checking\":false,\"ui\":null,\"app\":\"$next\"}" ]; do
  sleep 0.2
done
grep -qx "orvane: installing app update $next" "$run/app.err" || fail "no installing line"
diff -r "$new_tree" "$(dirname "$(installed "$run")")" >/dev/null || fail "the installation is not the new tree"
[ "$(ls -A "$run/install")" = "orvane-$old" ] || fail "left beside the installation: $(ls -A "$run/install")"
if ! runs_new_version; then
  restart=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Host: 127.0.0.1:$port" -H 'x-orvane-update: 1' \
    "http://127.0.0.1:$port/__orvane/updates/apply?kind=app")
  [ "$restart" = 202 ] || runs_new_version || fail "apply kind=app answered $restart"
fi
for _ in $(seq 100); do runs_new_version && break; sleep 0.1; done
runs_new_version || fail "the restart did not run the installed executable"
wait_for_app_port $((SECONDS + 30)) || fail "the restarted app did not listen"
wait_status '{"checking":false,"ui":*,"app":null}' 60
grep -qx "orvane: UI build $ui_build downloaded" "$run/app.err" ||
  fail "the restarted app did not take the UI build for $next (is it still $old?)"
[ "$(grep -c '^orvane: installing app update' "$run/app.err")" = 1 ] || fail "the restarted app installed itself again"
stop_app
echo "updates_test: application update installed; the restart runs $next"

# ---- 3. an authority the feed's certificate does not lead to ----
offer_ui "$old"
run="$work/untrusted"
install_portable "$run"
launch "$run" SSL_CERT_DIR="$work/other-authorities"
wait_for_app_port $((SECONDS + 30)) || fail "the app did not listen"
wait_status '{"checking":false,"ui":null,"app":null}' 60
for check in app UI; do
  grep -q "^orvane: $check update check failed: SSL certificate problem: " "$run/app.err" ||
    fail "no TLS failure line for the $check check"
done
diff -r "$old_tree" "$(dirname "$(installed "$run")")" >/dev/null || fail "the installation changed"
[ -z "$(ls -A "$run/data/io.orvane.desktop/ui" 2>/dev/null)" ] || fail "a UI build was written"
stop_app
echo "updates_test: SSL_CERT_DIR trusts the authority in a hashed directory, and only that one"

# ---- 4. killed at random moments ----
whole_installation() {  # $1: run directory
  local tree
  tree=$(dirname "$(installed "$1")")
  diff -r "$old_tree" "$tree" >/dev/null 2>&1 || diff -r "$new_tree" "$tree" >/dev/null 2>&1
}
whole_ui_builds() {  # $1: run directory
  local dir
  for dir in "$1"/data/io.orvane.desktop/ui/[0-9]*; do
    [ -e "$dir" ] || continue
    diff -r "$work/bundle" "$dir" >/dev/null 2>&1 || return 1
  done
}
# Waits up to 30 s for the path $1 to appear, then up to 0.04 s more. An installation writes its files within tens
# of milliseconds, less than a sleep command takes to start, so the wait looks every 2 ms with the shell's own read
# on a pipe that never has anything to read.
mkfifo "$work/never"
exec {never}<>"$work/never"
kill_moment_after() {
  local deadline=$((SECONDS + 30)) delay=$((RANDOM % 5))
  while [ ! -e "$1" ] && [ "$SECONDS" -lt "$deadline" ]; do read -r -t 0.002 -u "$never"; done
  [ "$delay" -eq 0 ] || sleep "0.0$delay"
}
# Three rounds in four aim at an installation: the kill comes as soon as its unpack area appears or a little later,
# while the files are being written, swapped in or cleaned up. The fourth round kills at any moment of the first
# second after the app listens: during a download, a verification, a restart, or when nothing happens at all.
mid_app=0
mid_ui=0
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 0 ]; then offer_app "$next"; else offer_app "$old"; fi
  run="$work/kill-$round"
  install_portable "$run"
  launch "$run"
  case $((round % 4)) in
    0 | 2) kill_moment_after "$run/install/.orvane-$old.update" ;;
    1) kill_moment_after "$run/data/io.orvane.desktop/ui/.tmp-$ui_build" ;;
    3) wait_for_app_port $((SECONDS + 30)) || fail "round $round: the app did not listen"
       sleep "0.$((RANDOM % 10))$((RANDOM % 10))" ;;
  esac
  kill -KILL "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  app_children="$(pgrep -P "$app_pid" | tr '\n' ' ')"
  stop_app
  whole_installation "$run" || fail "round $round: the installation is neither the old nor the new tree"
  whole_ui_builds "$run" || fail "round $round: a UI build directory is incomplete"
  [ -e "$run/install/.orvane-$old.update" ] && mid_app=$((mid_app + 1))
  ls -A "$run/data/io.orvane.desktop/ui" 2>/dev/null | grep -q '^\.tmp-' && mid_ui=$((mid_ui + 1))
  # What was left launches and serves the web client, whichever version it is.
  launch "$run"
  wait_for_app_port $((SECONDS + 30)) || fail "round $round: what the kill left does not start"
  curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/" | grep -q '<div id="root">' ||
    fail "round $round: what the kill left does not serve the web client"
  stop_app
  rm -rf "$run"
done
[ $((mid_app + mid_ui)) -gt 0 ] || fail "no kill came in the middle of an installation"
echo "updates_test: $rounds kills, $mid_app in the middle of an application installation and $mid_ui of a UI build's;" \
  "every installation whole"
