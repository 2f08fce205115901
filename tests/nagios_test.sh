#!/usr/bin/env bash
# pinpad-check as Nagios runs it: Debian's nagios4-core schedules it for six
# services (OK, WARNING, CRITICAL, UNKNOWN, a series with one failure, a
# receipt that holds a "|"), and the engine's own status.dat says what reached
# the operator: the state, the plugin output, the long output and the
# performance data, each whole. Usage: nagios_test.sh BIN_DIR STANDIN
set -euo pipefail
BIN=$(cd "$1" && pwd)
STANDIN=$(realpath "$2")
NAGIOS=/usr/sbin/nagios4
[ -x "$NAGIOS" ] || { echo "SKIP: nagios4-core is not installed"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: Nagios runs its checks as its own user, which needs root to start"; exit 77; }
id nagios >/dev/null 2>&1 || { echo "SKIP: no nagios user"; exit 77; }
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
chmod 755 "$WORK"

# The programs the engine runs, where its user reaches them (the build tree may
# be in a folder of root's alone): the command, the runtime with its host, and
# the stand-in, hosted, in a registry of the test's own.
RUN=$WORK/build
mkdir -p "$RUN/bin" "$RUN/lib"
cp "$BIN/pinpad-check" "$BIN/comreg" "$RUN/bin/"
cp -a "$BIN/../lib/"libcomrt.so* "$BIN/../lib/comrt" "$RUN/lib/"
cp "$STANDIN" "$RUN/lib/"
chmod -R go-w "$RUN"
export COMRT_REGISTRY=$WORK/registry
mkdir -m 755 "$COMRT_REGISTRY"
LD_LIBRARY_PATH=$RUN/lib "$RUN/bin/comreg" register --out-of-process "$RUN/lib/${STANDIN##*/}" >/dev/null

# A simulator for each way a terminal answers; each service's settings point at one.
simulator() {
  local name=$1 timeout=$2
  shift 2
  "$BIN/pinpad-sim" --tcp 0 --lifetime 300 "$@" >"$WORK/$name.sim" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q '^tcp ' "$WORK/$name.sim" && break; sleep 0.1; done
  local port
  port=$(sed -n 's/^tcp 127.0.0.1://p' "$WORK/$name.sim")
  [ -n "$port" ] || fail "the $name simulator did not start"
  cat >"$WORK/$name.xml" <<XML
<Norbex><Terminal host="127.0.0.1" port="$port" connectTimeoutMs="2000" readTimeoutMs="$timeout"/></Norbex>
XML
}
simulator good 10000
simulator receipt 10000 --receipt 'TOTAL | 10.00 EUR'
simulator slow 10000 --fault delay --delay 300
simulator closing 10000 --fault close
simulator late 500 --fault late --delay 1500

# What the engine runs: the command with the service's settings, as a plugin.
cat >"$WORK/check_pinpad" <<SH
#!/bin/sh
settings=\$1
shift
# Under the sanitizers: the leak checker's suppressions are in the checkout, out of this user's reach.
unset LSAN_OPTIONS
[ -n "\${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="\$ASAN_OPTIONS:detect_leaks=0"
export LD_LIBRARY_PATH='$RUN/lib'
COMRT_REGISTRY='$COMRT_REGISTRY' NORBEX_CONFIG='$WORK/'\$settings.xml exec '$RUN/bin/pinpad-check' "\$@"
SH
chmod 755 "$WORK/check_pinpad"

mkdir -m 777 "$WORK/checkresults"
cat >"$WORK/objects.cfg" <<CFG
define command {
  command_name pinpad
  command_line $WORK/check_pinpad \$ARG1\$
}
define command {
  command_name nothing
  command_line /bin/true
}
define timeperiod {
  timeperiod_name always
  alias always
  sunday 00:00-24:00
  monday 00:00-24:00
  tuesday 00:00-24:00
  wednesday 00:00-24:00
  thursday 00:00-24:00
  friday 00:00-24:00
  saturday 00:00-24:00
}
define contact {
  contact_name nobody
  host_notifications_enabled 0
  service_notifications_enabled 0
  host_notification_period always
  service_notification_period always
  host_notification_options n
  service_notification_options n
  host_notification_commands nothing
  service_notification_commands nothing
}
define host {
  host_name station
  address 127.0.0.1
  check_command nothing
  max_check_attempts 1
  check_period always
  contacts nobody
  notification_period always
  active_checks_enabled 0
}
CFG
service() {
  cat >>"$WORK/objects.cfg" <<CFG
define service {
  host_name station
  service_description $1
  check_command pinpad!$2
  max_check_attempts 1
  check_interval 600
  retry_interval 600
  check_period always
  notification_period always
  contacts nobody
}
CFG
}
service ok "good"
service warning "slow --warn-ms 100"
service critical "closing"
service unknown "good --count 0"
service series "late --count 3"
service receipt "receipt"

cat >"$WORK/nagios.cfg" <<CFG
log_file=$WORK/nagios.log
cfg_file=$WORK/objects.cfg
object_cache_file=$WORK/objects.cache
precached_object_file=$WORK/objects.precache
status_file=$WORK/status.dat
status_update_interval=1
nagios_user=nagios
nagios_group=nagios
check_external_commands=0
lock_file=$WORK/nagios.lock
temp_file=$WORK/nagios.tmp
temp_path=$WORK
check_result_path=$WORK/checkresults
retain_state_information=0
state_retention_file=$WORK/retention.dat
interval_length=1
service_inter_check_delay_method=n
max_service_check_spread=1
enable_notifications=0
process_performance_data=0
check_for_orphaned_services=0
check_service_freshness=0
service_check_timeout=60
CFG
chown nagios:nagios "$WORK"
"$NAGIOS" -v "$WORK/nagios.cfg" >"$WORK/verify.log" 2>&1 || { cat "$WORK/verify.log" >&2; fail "Nagios refuses the configuration"; }
"$NAGIOS" "$WORK/nagios.cfg" >"$WORK/nagios.out" 2>&1 &
PIDS+=($!)

# Each service's block of status.dat, once all six were checked.
for _ in $(seq 600); do
  [ -f "$WORK/status.dat" ] && [ "$(grep -c 'has_been_checked=1' "$WORK/status.dat" || true)" -ge 6 ] && break
  sleep 0.1
done
checked=$(grep -c 'has_been_checked=1' "$WORK/status.dat" 2>/dev/null || true)
[ "${checked:-0}" -ge 6 ] || { cat "$WORK/nagios.log" "$WORK/nagios.out" >&2; fail "Nagios checked $checked of the 6 services"; }
field() { # SERVICE FIELD: the field's value in that service's block
  awk -v s="$1" -v f="$2" '
    /^servicestatus \{/ { inside = 1; name = ""; value = ""; next }
    inside && /^\t\}/ { if (name == s) { print value; exit } inside = 0; next }
    inside { line = $0; sub(/^\t/, "", line); key = line; sub(/=.*/, "", key); val = line; sub(/^[^=]*=/, "", val)
             if (key == "service_description") name = val; if (key == f) value = val }
  ' "$WORK/status.dat"
}
expect() { # SERVICE FIELD PATTERN (grep -E)
  local got
  got=$(field "$1" "$2")
  grep -qE -- "$3" <<<"$got" || fail "$1's $2 is '$got', not /$3/"
}
expect ok current_state '^0$'
expect ok plugin_output '^PINPAD OK - connection test passed in [0-9]+ ms$'
expect ok long_plugin_output '^=> Test Connection\\nDoInit\\n.*> FpINorbexInterface.FreeResources\(\)$'
expect ok performance_data '^time=[0-9.]+s;;;0$'
expect warning current_state '^1$'
expect warning plugin_output '^PINPAD WARNING - connection test passed in [0-9]+ ms, slower than 100 ms$'
expect warning performance_data '^time=[0-9.]+s;0.100;;0$'
expect critical current_state '^2$'
expect critical plugin_output '^PINPAD CRITICAL - the terminal was not reached: Exchange = '
expect unknown current_state '^3$'
expect unknown plugin_output '^PINPAD UNKNOWN - --count needs a number of tests, from 1 \(see pinpad-check --help\)$'
expect series current_state '^2$'
expect series plugin_output '^PINPAD CRITICAL - 2 of 3 connection tests passed, 1 failed, [0-9]+/[0-9]+/[0-9]+ ms min/median/max$'
expect series long_plugin_output '^test 1: PINPAD CRITICAL - [^|]*\\ntest 2: PINPAD OK - [^|]*\\ntest 3: PINPAD OK - [^|]*$'
expect series performance_data '^passed=2;;;0;3 failed=1;;;0;3 time_min=[0-9.]+s;;;0 time_median=[0-9.]+s;;;0 time_max=[0-9.]+s;;;0$'
expect receipt current_state '^0$'
expect receipt long_plugin_output 'TOTAL ¦ 10.00 EUR'
expect receipt performance_data '^time=[0-9.]+s;;;0$'
for s in ok warning critical unknown series receipt; do
  field "$s" plugin_output | grep -q ';' && fail "$s's plugin output holds a ';'"
done
echo "Nagios read all six services whole"
