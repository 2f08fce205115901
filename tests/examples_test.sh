#!/usr/bin/env bash
# The example connectors as a writer meets them: the build tree installed into a
# staging folder, the installed examples copied out and built there with
# pkg-config comrt alone, each run through norbex-check (every check passes)
# and through one connection test in the real window.
set -euo pipefail
BUILD=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$WORK/stage" cmake --install "$BUILD" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; fail "install"; }
pc=$(find "$WORK/stage" -name comrt.pc | head -n 1)
[ -n "$pc" ] || fail "no comrt.pc installed"
export PKG_CONFIG_SYSROOT_DIR="$WORK/stage" PKG_CONFIG_LIBDIR="${pc%/*}"
examples=$(find "$WORK/stage" -type d -path '*/doc/libcomrt-dev/examples' | head -n 1)
[ -n "$examples" ] || fail "the examples are not installed"
cp -r "$examples" "$WORK/examples"
for dir in c cpp; do
  make -s -C "$WORK/examples/$dir" >"$WORK/make-$dir.log" 2>&1 || { cat "$WORK/make-$dir.log" >&2; fail "the $dir example does not build"; }
done
libraries=("$WORK/examples/c/example-c.so" "$WORK/examples/cpp/example-cpp.so")
for library in "${libraries[@]}"; do
  status=0
  "$BUILD/bin/norbex-check" --library "$library" --cycles 200 --timeout 2000 >"$WORK/check.log" 2>&1 || status=$?
  if [ $status -ne 0 ] || grep -q -E '^(FAIL|WARN)' "$WORK/check.log"; then
    cat "$WORK/check.log" >&2
    fail "norbex-check does not pass ${library##*/}"
  fi
  echo "${library##*/}: $(grep -c '^PASS' "$WORK/check.log") checks passed"
done
# Both examples ask the scripted terminal, and its answer comes back field by field, whatever it plays.
for library in "${libraries[@]}"; do
  "$BUILD/bin/norbex-check" --library "$library" --cycles 1 --timeout 2000 >"$WORK/check.log" 2>&1 || true
  grep -q '^PASS  response fields: ISAPacket: every field' "$WORK/check.log" \
    || { cat "$WORK/check.log" >&2; fail "${library##*/}'s fields were not compared with the scripted terminal's"; }
  [ "$(grep -c '^PASS  terminal faults: NorbexInterface.Exchange: when the terminal' "$WORK/check.log")" = 16 ] \
    || { cat "$WORK/check.log" >&2; fail "${library##*/} did not pass every play of the scripted terminal"; }
done
# A process each: a process keeps the library it loaded for a class.
answers=("EXAMPLE C OK" "EXAMPLE C++ OK")
for i in 0 1; do
  EXAMPLE_CONNECTORS="${libraries[$i]}" EXAMPLE_ANSWERS="${answers[$i]}" QT_QPA_PLATFORM=offscreen \
    "$BUILD/bin/examples_test" >"$WORK/window.log" 2>&1 || { cat "$WORK/window.log" >&2; fail "the window's test with ${libraries[$i]##*/}"; }
  echo "${libraries[$i]##*/}: a connection test in the window"
done
