#!/usr/bin/env bash
# The Wine prefix the tests of this build tree share: made once (comrt-wine
# create), then the Windows test connector registered in it with regsvr32, as
# a vendor's installer registers its DLL.
set -euo pipefail
COMRT_WINE=$1
PREFIX=$2
DLL=$3
# A prefix made before wine32 came has no 32-bit half, and Wine never adds one
# to it (wineboot -u does not): made again once wine32 is there.
if [ -f "$PREFIX/system.reg" ] && [ ! -e "$PREFIX/drive_c/windows/syswow64/regsvr32.exe" ] && [ -x /usr/lib/wine/wine ] &&
  /usr/lib/wine/wine --version >/dev/null 2>&1; then
  echo "the prefix $PREFIX has no 32-bit half, and wine32 is here now: making it again"
  WINEPREFIX=$PREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$PREFIX"
fi
if [ ! -f "$PREFIX/system.reg" ]; then
  "$COMRT_WINE" --prefix "$PREFIX" create
fi
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Z: is the root of the Linux file system in every prefix.
WINDOWS_DLL="Z:${DLL//\//\\}"
# Tried twice: a Wine process that meets the prefix's wineserver going away dies at once.
/usr/lib/wine/wine64 regsvr32 /s "$WINDOWS_DLL" </dev/null >/dev/null 2>&1 \
  || /usr/lib/wine/wine64 regsvr32 /s "$WINDOWS_DLL" </dev/null >/dev/null 2>&1
/usr/lib/wine/wineserver -w
echo "prefix $PREFIX ready, $WINDOWS_DLL registered"
