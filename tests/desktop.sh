#!/usr/bin/env bash
# Runs a window test on a desktop of its own, as a technician's: an X server
# (Xvfb, on a display it picks free itself), a real window manager (openbox)
# and Qt's xcb platform, so that a close reaches the window as the window
# manager's WM_DELETE_WINDOW. Usage: desktop.sh COMMAND [ARGUMENT...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
WORK=$(mktemp -d)
XVFB=""
WM=""
cleanup() {
  for pid in $WM $XVFB; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in Xvfb openbox wmctrl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (./test installs it)"
done

start_xvfb 1280x1024x24 || fail "no X server"
XVFB=$XVFB_PID

# A configuration folder of its own: nothing of the machine's desktop settings.
XDG_CONFIG_HOME="$WORK/config" openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
WM=$!
for _ in $(seq 100); do
  wmctrl -m >/dev/null 2>&1 && break
  kill -0 "$WM" 2>/dev/null || { cat "$WORK/openbox.log" >&2; fail "openbox did not start"; }
  sleep 0.1
done
wmctrl -m >/dev/null 2>&1 || fail "openbox did not take the display"

export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
# Under AddressSanitizer: libxkbcommon-x11, which the xcb platform loads, hands
# strndup a counted name that has no NUL, as strndup allows; the strict check
# of the suite's options takes that for an overflow.
[ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
"$@"
