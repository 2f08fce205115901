#!/usr/bin/env bash
# Renews docs/screenshot.png: the window after a successful connection test
# against the simulator, taken under Xvfb.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/common.sh"
ensure_packages xvfb xauth xdotool imagemagick

XVFB=""
RUN=""
stop() {
  [ -n "$RUN" ] && kill "$RUN" 2>/dev/null
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
  return 0
}
trap stop EXIT

start_xvfb 800x600x24
XVFB=$XVFB_PID
"$ROOT/run" >/dev/null 2>&1 &
RUN=$!
WINDOW=""
for _ in $(seq 600); do
  WINDOW=$(xdotool search --name "Test Marend for Selvo" 2>/dev/null | head -1 || true)
  [ -n "$WINDOW" ] && break
  sleep 0.5
done
[ -n "$WINDOW" ] || { echo "screenshot: the window did not appear" >&2; exit 1; }
sleep 1
# "Connection Test " sits at 8,8 (106 x 25) in the window.
xdotool mousemove --window "$WINDOW" 60 20 click 1
sleep 2
import -window "$WINDOW" "$ROOT/docs/screenshot.png"
# Closing the window ends ./run, which stops its simulator.
kill "$(xdotool getwindowpid "$WINDOW")"
wait "$RUN" 2>/dev/null || true
RUN=""
echo "wrote docs/screenshot.png"
