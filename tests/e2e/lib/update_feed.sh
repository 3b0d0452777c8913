# shellcheck shell=bash
# A local https update feed for the end-to-end scripts: a test certificate authority, a certificate for 127.0.0.1
# that it signs, the feed server of the development service, and signing with scripts/sign-release and the
# development key. Source it after app_under_xvfb.sh (it uses $work, start_helper and stop_at_exit); $top is the
# checkout.
#
#   start_update_feed   makes the authority ($work/ca.pem, its key $work/ca.key) and the feed's certificate, and
#                       serves the directory $work/feed; sets feed (its base URL) and feed_log (the server's output:
#                       one line per request, "GET /downloads/updates/latest.json 200"). Returns 1 with the reason
#                       on standard error when something did not start.
#   sign_feed ARG...    signs into $work/feed: scripts/sign-release with the development key, the feed's base URL and
#                       the arguments given (--package FILE --version V, --ui-bundle FILE [--min-app-version V]).

feed=""
feed_log=""

start_update_feed() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Orvane test authority" \
    -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1 || { echo "no test authority" >&2; return 1; }
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/feed.key" -out "$work/feed.csr" \
    >/dev/null 2>&1 || { echo "no certificate request for the feed" >&2; return 1; }
  printf 'subjectAltName=IP:127.0.0.1\n' >"$work/feed-san.ext"
  openssl x509 -req -in "$work/feed.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
    -extfile "$work/feed-san.ext" -out "$work/feed.pem" >/dev/null 2>&1 || { echo "no feed certificate" >&2; return 1; }
  mkdir -p "$work/feed"
  feed_log="$work/feed.out"
  start_helper "$feed_log" 's/^update feed on \(https:[^ ]*\)$/\1/p' 10 \
    node "$top/devservice/update_feed_server.js" --dir "$work/feed" --cert "$work/feed.pem" --key "$work/feed.key" ||
    { echo "the update feed did not start" >&2; return 1; }
  feed=$helper_value
}

sign_feed() {
  "$top/scripts/sign-release" --key "$top/tests/fixtures/updater_dev.key" --out "$work/feed" --base-url "$feed" "$@" \
    >/dev/null
}
