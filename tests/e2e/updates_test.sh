#!/usr/bin/env bash
# Signed updates with the real executable against a local https feed made by scripts/sign-release and trusted
# through SSL_CERT_FILE with a test certificate authority:
#   1. a UI build is installed, reported by /__orvane/updates, and served after the apply with kind=ui;
#   2. an application update of a portable tree is installed, and the restart with kind=app runs the new version
#      (a stand-in executable that records that it ran);
#   3. the application is killed with SIGKILL at random moments during both installations, and every time the
#      installation and each UI build directory are whole: the old tree or the new one, never a mixture.
# Usage: updates_test.sh path/to/orvane [kill rounds]
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=lib/app_under_xvfb.sh
source "$here/lib/app_under_xvfb.sh"
require_app_and_tools updates_test "$1" Xvfb xdotool openssl minisign node curl tar
rounds=${2:-16}
prepare_test_run orvane-updates

fail() {
  echo "updates_test: $1" >&2
  for f in "$work"/*/app.err; do [ -f "$f" ] && { echo "---- $f"; tail -n 20 "$f"; }; done >&2
  exit 1
}

start_xvfb 150 199 || fail "no display for Xvfb"

# ---- a test certificate authority and the feed's certificate ----
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Orvane test authority" \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1 || fail "no test authority"
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/feed.key" -out "$work/feed.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/feed.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/san.ext" -out "$work/feed.pem" >/dev/null 2>&1 || fail "no feed certificate"

mkdir -p "$work/feed"
node "$top/devservice/update_feed_server.js" --dir "$work/feed" --cert "$work/feed.pem" --key "$work/feed.key" \
  >"$work/feed.out" 2>&1 &
feed_pid=$!
stop_at_exit "$feed_pid"
for _ in $(seq 100); do
  feed=$(sed -n 's/^update feed on \(https:[^ ]*\)$/\1/p' "$work/feed.out")
  [ -n "$feed" ] && break
  sleep 0.1
done
[ -n "${feed:-}" ] || fail "the feed did not start"

# ---- what the feed offers ----
embedded=$(node -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1])).build))' \
  "$top/web/dist/ui-version.json")
ui_build=$((embedded + 1))
mkdir -p "$work/bundle"
cp -r "$top/web/dist/." "$work/bundle/"
printf '{"build":%s,"appVersion":"0.6.8"}' "$ui_build" >"$work/bundle/ui-version.json"
sed -i 's|</head>|<meta name="orvane-e2e-build" content="downloaded"></head>|' "$work/bundle/index.html"
# Enough bytes that an installation takes long enough to be killed in the middle of it.
head -c 8000000 /dev/urandom >"$work/bundle/assets/e2e-padding.bin"
tar -czf "$work/ui.tar.gz" -C "$work/bundle" .

old_tree="$work/reference/orvane-0.6.8"
new_tree="$work/reference/orvane-0.6.9"
mkdir -p "$old_tree" "$new_tree"
cp "$orvane" "$old_tree/orvane"
cp "$top/resources/orvane-bridge.js" "$old_tree/"
: >"$old_tree/.orvane-portable"
cat >"$new_tree/orvane" <<'SH'
#!/bin/sh
# Stands in for version 0.6.9: records that the restart ran it.
echo "orvane 0.6.9 ran" >"$HOME/new-version-ran"
SH
chmod 755 "$new_tree/orvane"
cp "$top/resources/orvane-bridge.js" "$new_tree/"
head -c 20000000 /dev/urandom >"$new_tree/payload.bin"
: >"$new_tree/.orvane-portable"
tar -czf "$work/orvane-0.6.9-linux-x86_64.tar.gz" -C "$work/reference" orvane-0.6.9

sign() {
  "$top/scripts/sign-release" --key "$top/tests/fixtures/updater_dev.key" --out "$work/feed" --base-url "$feed" "$@" \
    >/dev/null || fail "sign-release failed"
}
offer_app() {  # $1: the version latest.json names
  sign --package "$work/orvane-0.6.9-linux-x86_64.tar.gz" --version "$1"
}
sign --ui-bundle "$work/ui.tar.gz"
offer_app 0.6.8

install_portable() {  # $1: run directory; copies the 0.6.8 tree there
  rm -rf "$1/install"
  mkdir -p "$1/install"
  cp -a "$old_tree" "$1/install/"
}
launch() {  # $1: run directory
  orvane="$1/install/orvane-0.6.8/orvane"
  start_app "$1" SSL_CERT_FILE="$work/ca.pem" ORVANE_UPDATE_FEED_URL="$feed" ORVANE_BACKEND_URL=http://127.0.0.1:9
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

# ---- 2. an application update ----
offer_app 0.6.9
run="$work/app"
install_portable "$run"
launch "$run"
wait_for_app_port $((SECONDS + 30)) || fail "the app did not listen"
# The web client's launch gate restarts into an update found by the launch check itself; otherwise the restart
# is asked for here, as the update banner would.
ran="$run/home/new-version-ran"
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ] && [ ! -f "$ran" ] && [ "$(status)" != '{"checking":false,"ui":null,"app":"0.6.9"}' ]; do
  sleep 0.2
done
grep -qx "orvane: installing app update 0.6.9" "$run/app.err" || fail "no installing line"
diff -r "$new_tree" "$run/install/orvane-0.6.8" >/dev/null || fail "the installation is not the new tree"
[ "$(ls -A "$run/install")" = "orvane-0.6.8" ] || fail "left beside the installation: $(ls -A "$run/install")"
if [ ! -f "$ran" ]; then
  restart=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Host: 127.0.0.1:$port" -H 'x-orvane-update: 1' \
    "http://127.0.0.1:$port/__orvane/updates/apply?kind=app")
  [ "$restart" = 202 ] || [ -f "$ran" ] || fail "apply kind=app answered $restart"
fi
for _ in $(seq 100); do [ -f "$ran" ] && break; sleep 0.1; done
[ "$(cat "$ran" 2>/dev/null)" = "orvane 0.6.9 ran" ] || fail "the restart did not run 0.6.9"
app_pid=""
echo "updates_test: application update installed; the restart ran the new version"

# ---- 3. killed at random moments ----
whole_installation() {  # $1: run directory
  local tree="$1/install/orvane-0.6.8"
  diff -r "$old_tree" "$tree" >/dev/null 2>&1 || diff -r "$new_tree" "$tree" >/dev/null 2>&1
}
whole_ui_builds() {  # $1: run directory
  local dir
  for dir in "$1"/data/io.orvane.desktop/ui/[0-9]*; do
    [ -e "$dir" ] || continue
    diff -r "$work/bundle" "$dir" >/dev/null 2>&1 || return 1
  done
}
mid_install=0
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 0 ]; then offer_app 0.6.9; else offer_app 0.6.8; fi
  run="$work/kill-$round"
  install_portable "$run"
  launch "$run"
  wait_for_app_port $((SECONDS + 30)) || fail "round $round: the app did not listen"
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -KILL "$app_pid" 2>/dev/null  # the launch gate may have restarted it into the stand-in already
  wait "$app_pid" 2>/dev/null
  app_children="$(pgrep -P "$app_pid" | tr '\n' ' ')"
  stop_app
  whole_installation "$run" || fail "round $round: the installation is neither the old nor the new tree"
  whole_ui_builds "$run" || fail "round $round: a UI build directory is incomplete"
  ls -A "$run/install" "$run/data/io.orvane.desktop/ui" 2>/dev/null | grep -q '^\.' && mid_install=$((mid_install + 1))
  # What was left launches: the old tree listens again, or the new one runs.
  if diff -r "$old_tree" "$run/install/orvane-0.6.8" >/dev/null 2>&1; then
    launch "$run"
    wait_for_app_port $((SECONDS + 30)) || fail "round $round: the old installation no longer starts"
    stop_app
  else
    HOME="$run/home" "$run/install/orvane-0.6.8/orvane"
    [ -f "$run/home/new-version-ran" ] || fail "round $round: the new installation does not run"
  fi
  rm -rf "$run"
done
echo "updates_test: $rounds kills, $mid_install of them in the middle of an installation; every installation whole"
