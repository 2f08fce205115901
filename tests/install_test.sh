#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR and builds the Debian package,
# then checks both from what was installed or packed only.
set -euo pipefail
BUILD=$1
SOURCE=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DEST=$WORK/dest
DESTDIR=$DEST cmake --install "$BUILD" --strip >/dev/null
# The multiarch folder when there is one, else plain lib.
LIBDIR=lib
for dir in "$DEST"/usr/lib/*-linux-gnu; do
  [ -d "$dir" ] && LIBDIR=lib/${dir##*/} && break
done
PLUGIN=$DEST/usr/$LIBDIR/pinpadtest/norbex_standin.so

# Everything is where a desktop program's files belong.
for f in usr/bin/pinpadtest usr/bin/comreg usr/bin/pinpad-sim "usr/$LIBDIR/libcomrt.so.1" "usr/$LIBDIR/comrt/comrt-host" \
  "usr/$LIBDIR/pinpadtest/norbex_standin.so" etc/pinpadtest/Norbex.xml \
  usr/share/applications/pinpadtest.desktop usr/share/icons/hicolor/scalable/apps/pinpadtest.svg \
  usr/share/icons/hicolor/48x48/apps/pinpadtest.png usr/share/man/man1/comreg.1 usr/share/man/man1/pinpad-sim.1 \
  usr/share/doc/pinpadtest/plugin-contract.md; do
  [ -e "$DEST/$f" ] || [ -L "$DEST/$f" ] || fail "$f is not installed"
done
[ "$(readlink "$DEST/usr/$LIBDIR/libcomrt.so.1")" = libcomrt.so.1.0.0 ] || fail "libcomrt.so.1 is not the soname link"
file "$DEST/usr/share/icons/hicolor/48x48/apps/pinpadtest.png" | grep -q '48 x 48' || fail "the PNG icon is not 48 px"
writable=$(find "$DEST" -perm /022 ! -type l)
[ -z "$writable" ] || fail "group- or world-writable: $writable"

desktop-file-validate "$DEST/usr/share/applications/pinpadtest.desktop" || fail "desktop entry does not validate"

# The registration command finds the installed stand-in; the runtime accepts it as installed.
export COMRT_REGISTRY=$WORK/registry
"$DEST/usr/bin/comreg" register --out-of-process "$PLUGIN" >/dev/null || fail "comreg cannot register the installed plugin"
"$DEST/usr/bin/comreg" list | grep -q "norbex_standin.so \[ok\]" || fail "comreg does not list the plugin as ok"

# The utility starts from the installed tree (and keeps running until stopped).
status=0
QT_QPA_PLATFORM=offscreen timeout 3 "$DEST/usr/bin/pinpadtest" >"$WORK/app.log" 2>&1 || status=$?
[ $status -eq 124 ] || { cat "$WORK/app.log" >&2; fail "the installed utility exited with $status"; }
ldd "$DEST/usr/bin/pinpadtest" | grep libcomrt | grep -q "$DEST" || fail "the installed utility does not use the installed runtime"

# The package: nothing writable, no build paths inside.
(cd "$BUILD" && cpack -G DEB -B "$WORK/package" >/dev/null) || fail "cpack failed"
DEB=$(ls "$WORK"/package/*.deb)
dpkg-deb -c "$DEB" | awk '$1 !~ /^l/ && $1 ~ /^.....w|^........w/ {print; bad=1} END {exit bad}' \
  || fail "the package holds writable files"
dpkg-deb -f "$DEB" Depends | grep -q libqt6widgets6 || fail "dependencies were not derived from the libraries"
dpkg-deb -e "$DEB" "$WORK/control"
grep -q comreg "$WORK/control/postinst" && grep -q "/norbex_standin.so" "$WORK/control/postinst" \
  || fail "postinst does not register the stand-in"
grep -q "^/etc/pinpadtest/Norbex.xml$" "$WORK/control/conffiles" || fail "Norbex.xml is not a configuration file"
dpkg-deb -x "$DEB" "$WORK/unpacked"
for path in "$(cd "$BUILD" && pwd -P)" "$(cd "$SOURCE" && pwd -P)"; do
  if grep -rl --binary-files=text -F "$path" "$WORK/unpacked"; then
    fail "build path $path inside the package"
  fi
done
echo "install and package checks passed"
