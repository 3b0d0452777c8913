# shellcheck shell=bash
# The one way our scripts, end-to-end tests and benchmarks get a display: a private Xvfb server whose number Xvfb
# picks itself (-displayfd), so that runs never race each other for a number and a developer's display is never
# touched.
#
#   start_private_display LOG   starts Xvfb (1600x1000, 24 bits, no TCP), waits until a client can connect, and
#                               sets display (":N") and xvfb_pid; exports DISPLAY. Returns 1 if Xvfb did not start,
#                               with its output in LOG.
# The caller stops $xvfb_pid when it is done.

display=""
xvfb_pid=""

start_private_display() {
  local log=$1 number_file fd n=""
  number_file=$(mktemp "${TMPDIR:-/tmp}/display.XXXXXX")
  exec {fd}>"$number_file"
  Xvfb -displayfd "$fd" -screen 0 1600x1000x24 -br -nolisten tcp >"$log" 2>&1 &
  xvfb_pid=$!
  exec {fd}>&-
  for _ in $(seq 150); do
    n=$(head -n1 "$number_file" 2>/dev/null || true)
    [ -n "$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$number_file"
  [ -n "$n" ] || { kill -KILL "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=""; return 1; }
  display=":$n"
  export DISPLAY="$display"
  unset XAUTHORITY
  return 0
}
