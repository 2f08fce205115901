#!/usr/bin/env bash
# Installs a Windows connector of one kind in the tests' prefix, as its vendor's
# installer would, and registers its two classes with the runtime in REGISTRY:
#
#   install_kind.sh COMREG PREFIX REGISTRY KIND FILE
#
#   dll64     a 64-bit DLL, registered with the 64-bit regsvr32
#   dll32     a 32-bit DLL, registered with the 32-bit regsvr32 (the 32-bit view)
#   server64  a 64-bit DLL served by the 32-bit server's 64-bit build (the test
#             sets COMRT_WINE_SERVER32 to it): the 32-bit path on any machine
#   exe64     a local-server EXE, 64-bit (FILE /RegServer)
#   exe32     the same, 32-bit
#   dotnet    FILE as a .NET assembly, registered as regasm registers one
#             (Wine's mscoree.dll serves it, with the assembly's name and file)
#
# Every other registration of the two classes is removed first, in both views:
# the kinds share the prefix.
set -euo pipefail
COMREG=$1
PREFIX=$2
REGISTRY=$3
KIND=$4
FILE=$5
CLASSES=("{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}" "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}")
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINE=/usr/lib/wine/wine64
WINDOWS_FILE="Z:${FILE//\//\\}"

# A Wine process that meets the prefix's wineserver going away (Debian's ends with the
# prefix's last process) dies at once: each command is given a second try, as a person would.
wine() { "$WINE" "$@" </dev/null >/dev/null 2>&1 || "$WINE" "$@" </dev/null >/dev/null 2>&1; }

for class in "${CLASSES[@]}"; do
  wine reg delete "HKCR\\CLSID\\$class" /f /reg:64 || true
  wine reg delete "HKCR\\CLSID\\$class" /f /reg:32 || true
done
case $KIND in
  dll64|server64) wine regsvr32 /s "$WINDOWS_FILE" ;;
  dll32) wine 'C:\windows\syswow64\regsvr32.exe' /s "$WINDOWS_FILE" ;;
  exe64|exe32) wine "$WINDOWS_FILE" /RegServer ;;
  dotnet)
    CODEBASE="file:///${WINDOWS_FILE//\\//}"
    for class in "${CLASSES[@]}"; do
      key="HKCR\\CLSID\\$class\\InprocServer32"
      name=Vendor.Connector.Link
      [ "$class" = "${CLASSES[1]}" ] && name=Vendor.Connector.Packet
      wine reg add "$key" /ve /d mscoree.dll /f
      wine reg add "$key" /v ThreadingModel /d Both /f
      wine reg add "$key" /v Class /d "$name" /f
      wine reg add "$key" /v Assembly /d "Vendor.Connector, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null" /f
      wine reg add "$key" /v RuntimeVersion /d v4.0.30319 /f
      wine reg add "$key" /v CodeBase /d "$CODEBASE" /f
    done
    ;;
  *) echo "install_kind.sh: unknown kind $KIND" >&2; exit 2 ;;
esac

mkdir -p "$REGISTRY"
chmod 755 "$REGISTRY"
if [ "$KIND" = server64 ]; then
  for class in "${CLASSES[@]}"; do
    echo "wine32=$PREFIX" > "$REGISTRY/$class"
    chmod 644 "$REGISTRY/$class"
    echo "registered $class -> wine32=$PREFIX"
  done
else
  "$COMREG" --registry "$REGISTRY" register --wine "$PREFIX" "${CLASSES[@]}"
fi
