#!/usr/bin/env bash
# The Debian packages as Debian builds them: built from a copy of the sources
# with dpkg-buildpackage, checked with lintian (no error, no warning), the
# metainfo and the desktop entry validated; then installed on this machine,
# checked (registration in the system registry, a connection test through the
# installed program against pinpad-sim under Xvfb), purged, and checked that
# nothing of them is left in /etc, /usr and /var. Installing needs root: without
# it the install part is skipped with a reason (exit status 77).
set -euo pipefail
SOURCE=$1
source "$SOURCE/scripts/common.sh"
WORK=$(mktemp -d)
XVFB=""
APP=""
SIM=""
cleanup() {
  for pid in $APP $SIM $XVFB; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
PACKAGES=(pinpadtest libcomrt1 comrt-tools libcomrt-dev pinpad-sim comrt-wine pinpad-check pinpad-standin)
# What a station without a desktop installs: the check, its connector, and what they need.
HEADLESS=(libcomrt1 comrt-tools pinpad-sim pinpad-check pinpad-standin)

# A copy of what the checkout holds, without its build trees.
mkdir "$WORK/src"
(cd "$SOURCE" && git ls-files -co --exclude-standard -z) | grep -zv '^build' \
  | (cd "$SOURCE" && tar --null -T - -cf -) | tar -xf - -C "$WORK/src"
(cd "$WORK/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) >"$WORK/build.log" 2>&1 \
  || { tail -40 "$WORK/build.log" >&2; fail "dpkg-buildpackage failed"; }
DEBS=()
for p in "${PACKAGES[@]}"; do
  DEBS+=("$WORK/${p}_1.0.0_$(dpkg --print-architecture).deb")
  [ -f "${DEBS[-1]}" ] || fail "no package $p"
done

status=0
lintian --fail-on error,warning --tag-display-limit 0 "$WORK"/*.deb >"$WORK/lintian.log" 2>&1 || status=$?
grep -v "running with root privileges" "$WORK/lintian.log" || true
[ $status -eq 0 ] || fail "lintian reports errors or warnings"

dpkg-deb -x "$WORK/pinpadtest_1.0.0_$(dpkg --print-architecture).deb" "$WORK/unpacked"
appstreamcli validate --no-net "$WORK/unpacked/usr/share/metainfo/pinpadtest.metainfo.xml" >/dev/null \
  || fail "the metainfo does not validate"
desktop=$(desktop-file-validate "$WORK/unpacked/usr/share/applications/pinpadtest.desktop" 2>&1)
[ -z "$desktop" ] || fail "desktop-file-validate: $desktop"
icon=$(sed -n 's/^Icon=//p' "$WORK/unpacked/usr/share/applications/pinpadtest.desktop")
[ -f "$WORK/unpacked/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the menu's icon is not installed"
for path in "$(cd "$SOURCE" && pwd -P)" "$WORK/src"; do
  if grep -rl --binary-files=text -F "$path" "$WORK/unpacked" >/dev/null; then
    fail "build path $path inside the package"
  fi
done

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "SKIP: installing the packages needs root or sudo without a password"; exit 77; }
  SUDO=(sudo -n)
fi
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "SKIP: $p is installed on this machine already; not replaced by a test"
    exit 77
  fi
done

# What the packages put on the machine, to check that purging takes all of it away.
# (files and links only: the folders they sit in are shared with other packages).
for deb in "${DEBS[@]}"; do dpkg-deb -c "$deb"; done | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||' | sort -u >"$WORK/files"
purged=0
purge() {
  [ $purged -eq 1 ] && return
  purged=1
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get purge -y -qq "${PACKAGES[@]}" >>"$WORK/install.log" 2>&1
}
trap 'purge; cleanup' EXIT

# A station without a desktop first: the check and the stand-in, without the tester, reach a terminal.
HEADLESS_DEBS=()
for p in "${HEADLESS[@]}"; do HEADLESS_DEBS+=("$WORK/${p}_1.0.0_$(dpkg --print-architecture).deb"); done
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${HEADLESS_DEBS[@]}" \
  >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; fail "the headless packages do not install"; }
dpkg-query -W -f='${Status}' pinpadtest 2>/dev/null | grep -q "install ok installed" \
  && fail "the headless packages pulled in the tester"
pinpad-sim --tcp 0 --lifetime 60 >"$WORK/headless-sim.log" 2>&1 &
SIM=$!
for _ in $(seq 100); do grep -q '^tcp ' "$WORK/headless-sim.log" && break; sleep 0.1; done
cat >"$WORK/Headless.xml" <<XML
<Norbex><Terminal host="127.0.0.1" port="$(sed -n 's/^tcp 127.0.0.1://p' "$WORK/headless-sim.log")"/></Norbex>
XML
env -u COMRT_REGISTRY HOME="$WORK" XDG_DATA_HOME="$WORK/data" NORBEX_CONFIG="$WORK/Headless.xml" pinpad-check \
  >"$WORK/headless.out" 2>&1 || { cat "$WORK/headless.out" >&2; fail "pinpad-check fails on a headless station"; }
head -1 "$WORK/headless.out" | grep -q "^PINPAD OK - connection test passed in" \
  || { cat "$WORK/headless.out" >&2; fail "no OK line first on a headless station"; }
kill "$SIM" 2>/dev/null || true
wait "$SIM" 2>/dev/null || true
SIM=""

DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${DEBS[@]}" \
  >>"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; fail "the packages do not install"; }

# Registered system-wide, hosted out of process, and found as activation finds it.
for clsid in "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}" "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}"; do
  grep -qx "hosted=/usr/lib/$MULTIARCH/pinpadtest/norbex_standin.so" "/etc/comrt/classes/$clsid" \
    || fail "$clsid is not registered out of process"
done
env -u COMRT_REGISTRY HOME="$WORK" XDG_DATA_HOME="$WORK/data" comreg list | grep -c "norbex_standin.so \[ok\]" \
  | grep -qx 2 || fail "comreg list does not show the stand-in as usable"
# Not grep -q: under pipefail, ldconfig could be ended by the pipe that grep closed early.
ldconfig -p | grep "libcomrt.so.1 " >/dev/null || fail "the runtime library is not in the linker cache"
[ -f /usr/share/man/man1/pinpadtest.1.gz ] || fail "no man page for pinpadtest"
[ -f /usr/share/doc/libcomrt-dev/connector-writers.md ] || fail "no connector writer's page"

# The Wine host where the installed runtime looks for it, in a package of its own.
for file in comrt-wine-host.exe.so comrt-wine-server32.exe norbex32.tlb norbex64.tlb; do
  [ -f "/usr/lib/$MULTIARCH/comrt/wine/$file" ] || fail "no $file beside the runtime"
done
dpkg-query -W -f='${Suggests}' comrt-wine | grep -q wine32 || fail "comrt-wine does not suggest wine32"
{ comrt-wine --prefix "$WORK/no-prefix" status || true; } | grep "^32-bit DLLs and EXEs: " >/dev/null \
  || fail "comrt-wine status says nothing of 32-bit"
comrt-wine --version >/dev/null || fail "comrt-wine does not run"
[ -f /usr/share/man/man1/comrt-wine.1.gz ] && [ -f /usr/share/doc/comrt-wine/wine.md ] \
  || fail "no man page or page for comrt-wine"
dpkg-query -W -f='${Depends}' comrt-wine | grep -q wine64 || fail "comrt-wine does not depend on wine64"
if dpkg-query -W -f='${Depends}' pinpadtest libcomrt1 comrt-tools | grep -q wine; then
  fail "the tester's packages pull Wine in"
fi

# The command without a window: no widget library, its timer shipped disabled, its user made.
if ldd /usr/bin/pinpad-check | grep -i -E "libQt|libX11|libwayland" >/dev/null; then
  fail "pinpad-check loads a desktop library"
fi
if dpkg-query -W -f='${Depends}' pinpad-check | grep -i qt >/dev/null; then fail "pinpad-check pulls in Qt"; fi
for unit in pinpad-check.service pinpad-check.timer; do
  [ -f "/lib/systemd/system/$unit" ] || fail "no $unit"
  systemd-analyze verify "/lib/systemd/system/$unit" >"$WORK/verify.log" 2>&1 \
    || { cat "$WORK/verify.log" >&2; fail "systemd-analyze verify refuses the installed $unit"; }
done
[ -e /etc/systemd/system/timers.target.wants/pinpad-check.timer ] && fail "pinpad-check.timer is enabled on install"
id -nG pinpad-check | grep -qw dialout || fail "the user pinpad-check is missing or not in dialout"
[ -f /usr/share/man/man1/pinpad-check.1.gz ] || fail "no man page for pinpad-check"

# A connector writer's kit: the examples build from the installed files alone and pass the checker.
cp -r /usr/share/doc/libcomrt-dev/examples "$WORK/examples"
for dir in c cpp; do
  make -s -C "$WORK/examples/$dir" >"$WORK/make-$dir.log" 2>&1 \
    || { cat "$WORK/make-$dir.log" >&2; fail "the installed $dir example does not build"; }
done
for library in "$WORK/examples/c/example-c.so" "$WORK/examples/cpp/example-cpp.so"; do
  norbex-check --library "$library" --cycles 50 --timeout 2000 >"$WORK/check.log" 2>&1 \
    || { cat "$WORK/check.log" >&2; fail "the installed norbex-check does not pass ${library##*/}"; }
  if grep -q -E '^(FAIL|WARN)' "$WORK/check.log"; then cat "$WORK/check.log" >&2; fail "${library##*/} is warned of"; fi
done
# The C example talks to the installed checker's scripted terminal (the installed simulator): every field
# compared, every fault provoked.
norbex-check --library "$WORK/examples/c/example-c.so" --cycles 1 --timeout 2000 >"$WORK/check.log" 2>&1 || true
grep -q '^PASS  response fields: ISAPacket: every field the tester reads is what the terminal said' "$WORK/check.log" \
  || { cat "$WORK/check.log" >&2; fail "the C example's fields were not compared with the scripted terminal's"; }
[ "$(grep -c '^PASS  terminal faults: NorbexInterface.Exchange: when the terminal' "$WORK/check.log")" = 16 ] \
  || { cat "$WORK/check.log" >&2; fail "the scripted terminal's faults were not all provoked"; }

# One connection test through the installed program, against the simulator.
pinpad-sim --tcp 0 --lifetime 120 >"$WORK/sim.log" 2>&1 &
SIM=$!
for _ in $(seq 100); do grep -q '^tcp ' "$WORK/sim.log" && break; sleep 0.1; done
PORT=$(sed -n 's/^tcp 127.0.0.1://p' "$WORK/sim.log")
cat >"$WORK/Norbex.xml" <<XML
<Norbex><Terminal host="127.0.0.1" port="$PORT"/></Norbex>
XML
start_xvfb 800x600x24 || fail "no X server"
XVFB=$XVFB_PID
DISPLAY_NUMBER=$DISPLAY
DISPLAY=$DISPLAY_NUMBER HOME="$WORK" XDG_DATA_HOME="$WORK/data" NORBEX_CONFIG="$WORK/Norbex.xml" \
  env -u COMRT_REGISTRY -u QT_QPA_PLATFORM pinpadtest >"$WORK/app.log" 2>&1 &
APP=$!
window=""
for _ in $(seq 100); do
  window=$(DISPLAY=$DISPLAY_NUMBER xdotool search --name "Test Marend for Selvo" 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { cat "$WORK/app.log" >&2; fail "the installed program shows no window"; }
sleep 0.5
DISPLAY=$DISPLAY_NUMBER xdotool mousemove --window "$window" 60 20 click 1
for _ in $(seq 100); do grep -q 'request #1 via tcp' "$WORK/sim.log" && break; sleep 0.1; done
grep -q 'request #1 via tcp: operation 26, terminal "40000013" -> answered' "$WORK/sim.log" \
  || { cat "$WORK/sim.log" "$WORK/app.log" >&2; fail "no connection test reached the simulator"; }
kill "$APP"
wait "$APP" 2>/dev/null || true
APP=""
# The same test, without the window, through the installed command and the stand-in registered system-wide.
env -u COMRT_REGISTRY HOME="$WORK" XDG_DATA_HOME="$WORK/data" NORBEX_CONFIG="$WORK/Norbex.xml" pinpad-check \
  --metrics "$WORK/pinpad_check.prom" >"$WORK/check.out" 2>&1 || { cat "$WORK/check.out" >&2; fail "pinpad-check fails"; }
head -1 "$WORK/check.out" | grep -q "^PINPAD OK - connection test passed in" || { cat "$WORK/check.out" >&2; fail "no OK line"; }
grep -qx "pinpad_check_success 1" "$WORK/pinpad_check.prom" || fail "no success in pinpad-check's metrics"

purge
while read -r path; do
  { [ -e "$path" ] || [ -L "$path" ]; } && fail "$path is left after purging"
done <"$WORK/files"
for path in /etc/pinpadtest /etc/comrt /usr/lib/$MULTIARCH/pinpadtest /usr/lib/$MULTIARCH/comrt /usr/include/comrt \
  /usr/include/norbex /usr/libexec/norbex-check /usr/share/doc/pinpadtest /var/lib/dpkg/info/pinpadtest.list \
  /var/lib/pinpad-check; do
  [ -e "$path" ] && fail "$path is left after purging"
done
for deb in "${PACKAGES[@]}"; do
  [ -e "/usr/share/doc/$deb" ] && fail "/usr/share/doc/$deb is left after purging"
done
echo "package checks passed"
