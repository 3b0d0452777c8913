#!/usr/bin/env bash
# The .deb that CPack makes of this build, unpacked into a scratch root:
#   1. it installs into the standard places: the executable and its bridge in /usr/lib/orvane, /usr/bin/orvane
#      leading there, the desktop entry, the AppStream metainfo and the icons, all owned by root, and the desktop
#      entry and metainfo pass desktop-file-validate and appstreamcli validate;
#   2. Depends names the Debian package of every library the executable needs, and ca-certificates;
#   3. the installed copy launches and serves the web client; offered a newer version by the feed, it says once how
#      to update through the package manager, never fetches the package, changes none of its files, and the later
#      update cycles of the same process do not fetch it either.
# Usage: deb_package_test.sh path/to/orvane path/to/build-directory
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=lib/app_under_xvfb.sh
source "$here/lib/app_under_xvfb.sh"
# shellcheck source=lib/update_feed.sh
source "$here/lib/update_feed.sh"
require_app_and_tools deb_package_test "$1" Xvfb cpack dpkg-deb dpkg-query objdump ldconfig desktop-file-validate \
  appstreamcli openssl minisign node curl
build=$(cd "${2:?the build directory}" && pwd)
prepare_test_run orvane-deb

fail() {
  echo "deb_package_test: $1" >&2
  [ -f "$work/run/app.err" ] && { echo "---- app.err"; tail -n 20 "$work/run/app.err"; } >&2
  exit 1
}

# ---- the package and what it installs ----
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work/cpack" -maxdepth 1 -name 'orvane_*.deb' | head -n1)
[ -n "$deb" ] || fail "cpack made no .deb"
root="$work/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"

for file in usr/lib/orvane/orvane usr/lib/orvane/orvane-bridge.js usr/share/applications/io.orvane.desktop.desktop \
  usr/share/metainfo/io.orvane.desktop.metainfo.xml usr/share/icons/hicolor/{32x32,128x128,256x256,512x512}/apps/io.orvane.desktop.png; do
  [ -f "$root/$file" ] || fail "/$file is not installed"
done
[ -x "$root/usr/lib/orvane/orvane" ] || fail "/usr/lib/orvane/orvane is not executable"
[ "$(readlink "$root/usr/bin/orvane")" = ../lib/orvane/orvane ] || fail "/usr/bin/orvane does not lead to the executable"
owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
[ "$owners" = root/root ] || fail "files not owned by root: $owners"
unexpected=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -Ev '^\./(usr/?|usr/(bin|lib|share)(/.*)?)$')
[ -z "$unexpected" ] || fail "installed outside /usr/bin, /usr/lib and /usr/share: $unexpected"
desktop-file-validate "$root/usr/share/applications/io.orvane.desktop.desktop" || fail "desktop-file-validate failed"
appstreamcli validate --no-net "$root/usr/share/metainfo/io.orvane.desktop.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli validate failed"; }
echo "deb_package_test: $(basename "$deb") installs into the standard places; its desktop entry and metainfo validate"

# ---- its dependencies ----
depends=$(dpkg-deb --field "$deb" Depends)
# The package names Depends gives, alternatives included, without their version constraints.
depends_names=$(sed 's/([^)]*)//g' <<<"$depends" | tr ',|' '\n\n' | tr -d ' ')
declared() { grep -qxF "$1" <<<"$depends_names"; }
declared ca-certificates || fail "ca-certificates is not declared: $depends"
for library in $(objdump -p "$root/usr/lib/orvane/orvane" | awk '$1 == "NEEDED" { print $2 }'); do
  path=$(ldconfig -p | awk -v name="$library" '$1 == name && /x86-64/ { print $NF; exit }')
  [ -n "$path" ] || fail "$library is not on this system"
  # With a merged /usr the loader's path and the one dpkg recorded may differ by the /usr prefix.
  owner=$(dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}" 2>/dev/null ||
    dpkg-query -S "/usr$path" 2>/dev/null)
  package=${owner%%:*}
  [ -n "$package" ] || fail "no Debian package holds $path"
  declared "$package" || fail "$library comes from $package, which Depends does not name: $depends"
done
echo "deb_package_test: Depends names the package of every library the executable needs"

# ---- the installed copy and a newer version ----
start_xvfb || fail "no display for Xvfb"
start_update_feed || fail "no update feed"
version=$(dpkg-deb --field "$deb" Version)
newer="${version%.*}.$((${version##*.} + 1))"
printf 'not a package\n' >"$work/orvane-$newer-linux-x86_64.tar.gz"
sign_feed --package "$work/orvane-$newer-linux-x86_64.tar.gz" --version "$newer" || fail "sign-release failed"
cp -a "$root" "$work/root-as-unpacked"

orvane="$root/usr/bin/orvane"
start_app "$work/run" SSL_CERT_FILE="$work/ca.pem" ORVANE_UPDATE_FEED_URL="$feed" ORVANE_UPDATE_PAUSE_SECONDS=1 \
  ORVANE_BACKEND_URL=http://127.0.0.1:9
wait_for_app_port $((SECONDS + 30)) || fail "the installed copy did not listen"
curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/" | grep -q '<div id="root">' ||
  fail "the installed copy does not serve the web client"
# The launch cycle and two later ones.
for _ in $(seq 300); do
  [ "$(grep -c '^GET /downloads/updates/latest.json ' "$feed_log")" -ge 3 ] && break
  sleep 0.1
done
[ "$(grep -c '^GET /downloads/updates/latest.json ' "$feed_log")" -ge 3 ] || fail "fewer than three update cycles ran"
stop_app
refusal="orvane: app update check failed: Orvane $newer is available. This installation is managed by the system's"
refusal="$refusal package manager; update it there (for example: sudo apt install --only-upgrade orvane)"
[ "$(grep -cxF "$refusal" "$work/run/app.err")" = 1 ] || fail "the package manager's line is not there exactly once"
! grep -q "orvane-$newer-linux-x86_64" "$feed_log" || fail "the package was fetched: $(grep "orvane-$newer" "$feed_log")"
! grep -q '^orvane: installing app update' "$work/run/app.err" || fail "it set out to install the update"
diff -r --no-dereference "$work/root-as-unpacked" "$root" >/dev/null || fail "the installed files changed"
echo "deb_package_test: the installed copy leaves the update to the package manager, once, and fetches nothing"
