#!/usr/bin/env bash
# Two ./run at once under Xvfb: each has its own registry, settings, serial link
# and simulator, and both complete a connection test over TCP and over the serial
# line; closing a window removes its state and leaves the other one working.
set -euo pipefail
SOURCE=$1
source "$SOURCE/scripts/common.sh"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_xvfb 1280x800x24 || fail "no X server"
PIDS+=("$XVFB_PID")
unset QT_QPA_PLATFORM

# The first one may build; the second starts while the first is open.
for n in 1 2; do
  "$SOURCE/run" >"$WORK/run$n.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1200); do
    grep -q '^Simulator: ' "$WORK/run$n.log" && break
    kill -0 "${PIDS[-1]}" 2>/dev/null || { cat "$WORK/run$n.log" >&2; fail "run $n ended"; }
    sleep 0.5
  done
  grep -q '^Simulator: ' "$WORK/run$n.log" || fail "run $n did not start"
  for _ in $(seq 100); do
    [ "$(xdotool search --name "Test Marend for Selvo" 2>/dev/null | wc -l)" -ge "$n" ] && break
    sleep 0.2
  done
done
mapfile -t windows < <(xdotool search --name "Test Marend for Selvo")
[ "${#windows[@]}" -eq 2 ] || fail "expected two windows, found ${#windows[@]}"
logs=()
for n in 1 2; do logs+=("$(sed -n 's/.*its log: //p' "$WORK/run$n.log")"); done
[ "${logs[0]}" != "${logs[1]}" ] || fail "both runs share one state folder"

# Side by side, so that each click reaches its own window.
xdotool windowmove "${windows[0]}" 0 0
xdotool windowmove "${windows[1]}" 640 0
sleep 0.5
for w in "${windows[@]}"; do
  xdotool mousemove --window "$w" 60 20 click 1  # Connection Test
  sleep 1
  xdotool mousemove --window "$w" 360 468 click 1 # Use COM Port
  sleep 0.3
  xdotool mousemove --window "$w" 60 20 click 1
  sleep 1
done
for log in "${logs[@]}"; do
  grep -q 'via tcp: operation 26, terminal "40000013" -> answered' "$log" || { cat "$log" >&2; fail "no test over TCP in $log"; }
  grep -q 'via pty: operation 26, terminal "40000013" -> answered' "$log" || { cat "$log" >&2; fail "no test over the serial line in $log"; }
done

# Closing the first window removes its state; the second still works.
kill "$(xdotool getwindowpid "${windows[0]}")"
for _ in $(seq 50); do [ -e "${logs[0]}" ] || break; sleep 0.1; done
[ -e "${logs[0]}" ] && fail "the first run left its state behind"
before=$(grep -c 'via tcp' "${logs[1]}")
xdotool mousemove --window "${windows[1]}" 360 468 click 1 # back to TCP
sleep 0.3
xdotool mousemove --window "${windows[1]}" 60 20 click 1
sleep 1
[ "$(grep -c 'via tcp' "${logs[1]}")" -gt "$before" ] || fail "the second run broke when the first closed"
kill "$(xdotool getwindowpid "${windows[1]}")"
echo "two runs at once: both tested over TCP and the serial line"
