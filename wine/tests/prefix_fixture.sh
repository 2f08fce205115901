#!/usr/bin/env bash
# The Wine prefix the tests of this build tree share: made once (comrt-wine
# create), then the Windows test connector registered in it with regsvr32, as
# a vendor's installer registers its DLL.
set -euo pipefail
COMRT_WINE=$1
PREFIX=$2
DLL=$3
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
