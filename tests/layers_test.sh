#!/usr/bin/env bash
# The layer check passes on the checkout, and fails, naming the file and the
# include, on a copy of its sources with one include planted where its layer
# may not reach: up from a lower layer, across between the utility's command
# and window, Qt outside the window's layers, and a folder in no layer.
set -euo pipefail
SOURCE=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$SOURCE/scripts/check-layers" "$SOURCE" || fail "the checkout itself breaks its layers"

mkdir "$WORK/tree"
(cd "$SOURCE" && find . \( -name .git -o -name 'build*' \) -prune -o -type f \
  \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print | tar -cf - -T -) | tar -xf - -C "$WORK/tree"
cp -r "$SOURCE/scripts" "$WORK/tree/"
"$WORK/tree/scripts/check-layers" "$WORK/tree" >/dev/null || fail "the copy of the sources breaks its layers"

# file to plant in | what it includes | what the check must say
while IFS='|' read -r file include expected; do
  [ -n "$file" ] || continue
  target="$WORK/tree/$file"
  cp "$target" "$WORK/saved" 2>/dev/null || : >"$WORK/saved"
  mkdir -p "$(dirname "$target")"
  printf '%s\n' "$include" >>"$target"
  if out=$("$WORK/tree/scripts/check-layers" "$WORK/tree" 2>&1); then
    fail "a planted $include in $file passed the check"
  fi
  grep -qF -- "$expected" <<<"$out" || fail "a planted $include in $file: expected '$expected', got: $out"
  cp "$WORK/saved" "$target"
  [ -s "$target" ] || rm -f "$target"
  echo "refused: $file $include"
done <<'PLANTS'
src/engine/LogFormat.cpp|#include "UFMain.h"|src/engine/LogFormat.cpp:
src/engine/LineTraffic.h|#include <UFLineTraffic.h>|the layer src/engine may not use
capture/src/Pcapng.cpp|#include "LineTraffic.h"|capture/src/Pcapng.cpp:
capture/include/pincapture/Pcapng.h|#include "../../../src/engine/UConst.h"|the layer capture may not use
src/command/main.cpp|#include "UFMain.h"|the layer src/command may not use
src/window/UFMain.cpp|#include "SessionProcess.h"|the layer src/window may not use
simulator/main.cpp|#include "ConnectionSteps.h"|the layer simulator may not use
runtime/src/guard.h|#include <appkit/Application.h>|the layer runtime may not use
src/engine/ConnectionSteps.cpp|#include <QString>|only appkit src/window may use Qt
src/Loose.cpp|#include <string>|src/Loose.cpp is in no layer
PLANTS
