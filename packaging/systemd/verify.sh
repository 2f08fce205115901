#!/usr/bin/env bash
# systemd-analyze verify on pinpad-check's units, as installed but for the
# program's path, which is this build tree's; then the service's link to the
# metrics, as its ExecStopPost= makes it, for a run with and without metrics.
set -euo pipefail
PROGRAM=$1
UNITS=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# A unit's command line splits at blanks: the program is reached through a link
# whose path has none, wherever the build tree is.
ln -s "$(realpath "$PROGRAM")" "$WORK/pinpad-check"
for unit in pinpad-check.service pinpad-check.timer; do
  sed "s|/usr/bin/pinpad-check|$WORK/pinpad-check|" "$UNITS/$unit" >"$WORK/$unit"
done
# --man=no: the man page is installed with the package, not here.
systemd-analyze verify --man=no "$WORK/pinpad-check.service" "$WORK/pinpad-check.timer"
echo "pinpad-check.service and pinpad-check.timer verified"

# The ExecStopPost= line's shell, with the folders moved into $WORK and systemd's $$ undone.
script=$(sed -n "s|^ExecStopPost=-+/bin/sh -c '\(.*\)'$|\1|p" "$UNITS/pinpad-check.service" \
  | sed -e 's/\$\$/$/g' -e "s|/var/lib/pinpad-check|$WORK/state|" -e "s|/var/lib/prometheus/node-exporter|$WORK/collector|")
[ -n "$script" ] || { echo "FAIL: no ExecStopPost= shell line in pinpad-check.service" >&2; exit 1; }
mkdir "$WORK/state" "$WORK/collector"
sh -c "$script"
[ ! -e "$WORK/collector/pinpad_check.prom" ] && [ ! -L "$WORK/collector/pinpad_check.prom" ] \
  || { echo "FAIL: a link to metrics that do not exist" >&2; exit 1; }
echo "# metrics" >"$WORK/state/pinpad_check.prom"
sh -c "$script"
[ "$(readlink "$WORK/collector/pinpad_check.prom")" = "$WORK/state/pinpad_check.prom" ] \
  || { echo "FAIL: no link to the metrics" >&2; exit 1; }
rm "$WORK/state/pinpad_check.prom"
sh -c "$script"
[ ! -L "$WORK/collector/pinpad_check.prom" ] || { echo "FAIL: the link outlived its metrics" >&2; exit 1; }
rmdir "$WORK/collector"
sh -c "$script" # no collector: nothing to do, and no failure
echo "the metrics link is made only to metrics that exist"
