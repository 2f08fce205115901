#!/usr/bin/env bash
# systemd-analyze verify on pinpad-check's units, as installed but for the
# program's path, which is this build tree's.
set -euo pipefail
PROGRAM=$1
UNITS=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for unit in pinpad-check.service pinpad-check.timer; do
  sed "s|/usr/bin/pinpad-check|$PROGRAM|" "$UNITS/$unit" >"$WORK/$unit"
done
# --man=no: the man page is installed with the package, not here.
systemd-analyze verify --man=no "$WORK/pinpad-check.service" "$WORK/pinpad-check.timer"
echo "pinpad-check.service and pinpad-check.timer verified"
