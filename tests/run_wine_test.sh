#!/usr/bin/env bash
# ./run --wine as a new user runs it under Xvfb: no prefix yet (a fresh home),
# so it makes one, installs the Windows stand-in there and opens the window; one
# connection test over TCP and one over COM5 reach the simulator, and closing
# the window removes the run's state.
set -euo pipefail
SOURCE=$1
source "$SOURCE/scripts/common.sh"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The prefix's own wineserver ends a few seconds after its last process.
  WINEPREFIX="$WORK/home/.cache/pinpadtest/wine64" /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -m 700 "$WORK/home"
export HOME=$WORK/home
unset XDG_CACHE_HOME WINEPREFIX

start_xvfb 1280x800x24 || fail "no X server"
PIDS+=("$XVFB_PID")
unset QT_QPA_PLATFORM

"$SOURCE/run" --wine >"$WORK/run.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1800); do
  grep -q '^Simulator: ' "$WORK/run.log" && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || { cat "$WORK/run.log" >&2; fail "./run --wine ended before its window"; }
  sleep 0.5
done
grep -q '^Simulator: ' "$WORK/run.log" || { cat "$WORK/run.log" >&2; fail "./run --wine did not start"; }
grep -q "making the Wine prefix $HOME/.cache/pinpadtest/wine64" "$WORK/run.log" \
  || { cat "$WORK/run.log" >&2; fail "a new user's first run did not make its prefix"; }
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name "Test Marend for Selvo" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || fail "no window"
log=$(sed -n 's/.*its log: //p' "$WORK/run.log")

# Waits until the simulator's log has `pattern`, for a press that may first boot the prefix.
answered() {
  for _ in $(seq 300); do
    grep -q "$1" "$log" && return 0
    sleep 0.2
  done
  return 1
}
xdotool mousemove --window "$window" 60 20 click 1 # Connection Test
answered 'via tcp: operation 26, terminal "40000013" -> answered' \
  || { cat "$WORK/run.log" "$log" >&2; fail "no test over TCP"; }
sleep 1
xdotool mousemove --window "$window" 360 468 click 1 # Use COM Port
sleep 0.3
xdotool mousemove --window "$window" 60 20 click 1
answered 'via pty: operation 26, terminal "40000013" -> answered' \
  || { cat "$WORK/run.log" "$log" >&2; fail "no test over COM5"; }

kill "$(xdotool getwindowpid "$window")"
for _ in $(seq 50); do [ -e "$log" ] || break; sleep 0.1; done
[ -e "$log" ] && fail "the run left its state behind"
echo "./run --wine as a new user: a prefix made, tested over TCP and COM5"
