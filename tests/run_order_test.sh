#!/usr/bin/env bash
# The README's commands in an order a newcomer may take, on a machine where
# Wine comes only with a later command: in a copy of the checkout, ./run while
# Wine's compiler is hidden (an empty folder mounted over /usr/lib/wine in a
# mount namespace of its own, so that build-run/ is configured without the Wine
# host), then ./run --wine with it there. Both reach their window. Needs root
# for the mount (exit status 77 otherwise).
set -euo pipefail
SOURCE=$1
source "$SOURCE/scripts/common.sh"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIP: hiding Wine needs root and unshare"
  exit 77
fi
[ -d /usr/lib/wine ] || { echo "SKIP: Wine is not installed"; exit 77; }
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  WINEPREFIX="$WORK/home/.cache/pinpadtest/wine64" /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The checkout's files, none of its build trees.
mkdir "$WORK/tree" "$WORK/nowine"
if git -C "$SOURCE" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$SOURCE" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$WORK/tree"
else
  (cd "$SOURCE" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$WORK/tree"
fi
mkdir -m 700 "$WORK/home"
export HOME=$WORK/home
unset XDG_CACHE_HOME WINEPREFIX QT_QPA_PLATFORM
start_xvfb 1280x800x24 || fail "no X server"
PIDS+=("$XVFB_PID")

# run NAME COMMAND...: runs COMMAND until its window is up, then closes it.
run() {
  local name=$1 window=""
  shift
  "$@" >"$WORK/$name.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 2400); do
    grep -q '^Simulator: ' "$WORK/$name.log" && break
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/$name.log" >&2; fail "$name ended before its window"; }
    sleep 0.5
  done
  grep -q '^Simulator: ' "$WORK/$name.log" || { cat "$WORK/$name.log" >&2; fail "$name did not start"; }
  for _ in $(seq 100); do
    window=$(xdotool search --name "Test Marend for Selvo" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || fail "$name: no window"
  kill "$(xdotool getwindowpid "$window")"
  wait "$pid" 2>/dev/null || true
  echo "$name reached its window"
}

run "./run without Wine" unshare -m sh -c \
  'mount --bind "$1" /usr/lib/wine && exec "$2/run"' sh "$WORK/nowine" "$WORK/tree"
grep -q "comrt-wine-host" "$WORK/tree/build-run/build.ninja" && fail "the first ./run saw Wine's compiler"
run "./run --wine after it" "$WORK/tree/run" --wine
