#!/usr/bin/env bash
# Whole-agent load (not part of CI): the daemon in mode NetType_I beside the
# real audit daemon, with an audit rule on every execve and a load generator
# that starts RATE short programs a second for SECONDS. Reports the daemon's
# CPU % (of one core) beside auditd's over the same time, and whether the
# daemon kept up: a change to a watched file made right after the load (the
# last event in the audit log) reaches the daemon's record output within a
# few seconds.
#
#   bench/station/load.sh BENCH_BUILD_DIR [RATE] [SECONDS]     (1600, 60)
#
# Needs root. The daemon runs in a network namespace and a private mount
# namespace with a fake auditctl (its reload flushes iptables and deletes
# every audit rule); this script's own execve rule is added and removed with
# the real auditctl by its own key, never with -D. Other users of auditd are
# kept out through /tmp/ovak-auditd.lock. auditd is started (and stopped)
# here when it does not run.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="$(cd "${1:?bench build folder}" && pwd)"
RATE="${2:-1600}"
SECS="${3:-60}"
KEY="ovakloadbench"

exec 9>/tmp/ovak-auditd.lock
flock 9

WORK="$(mktemp -d /tmp/ovak-load.XXXXXX)"
AUDITD_STARTED=""
RULE_ADDED=""
cleanup() {
    touch "$WORK/stop"
    for _ in $(seq 1 100); do [ -e "$WORK/done" ] && break; sleep 0.1; done
    if [ -n "$RULE_ADDED" ]; then
        auditctl -d always,exit -F arch=b64 -S execve -k "$KEY" >/dev/null 2>&1 || true
        auditctl -W "$WORK/marker" -p wa -k "$KEY" >/dev/null 2>&1 || true
    fi
    if [ -n "$AUDITD_STARTED" ]; then kill "$AUDITD_STARTED" 2>/dev/null || true; wait "$AUDITD_STARTED" 2>/dev/null || true; fi
}
trap cleanup EXIT

if pidof auditd >/dev/null; then
    AUDITD_PID="$(pidof auditd | awk '{print $1}')"
else
    /sbin/auditd -n &
    AUDITD_STARTED=$!
    AUDITD_PID=$AUDITD_STARTED
    sleep 1
fi
# The marker: a file the daemon watches as a critical file. Its watch is
# installed here, with the real auditctl (the daemon's is a fake).
touch "$WORK/marker"
auditctl -a always,exit -F arch=b64 -S execve -k "$KEY" >/dev/null
RULE_ADDED=1
auditctl -w "$WORK/marker" -p wa -k "$KEY" >/dev/null

# Inside the namespaces: the broker, the daemon, until $WORK/stop appears.
cat > "$WORK/inner.sh" <<'INNER'
set -eu
WORK="$1"; BUILD="$2"
mkdir -p "$WORK/run"
mkfifo "$WORK/broker.in"
"$BUILD/bench/station/station_load_broker" < "$WORK/broker.in" > "$WORK/broker.addr" &
BROKER=$!
exec 8> "$WORK/broker.in"
for _ in $(seq 1 100); do [ -s "$WORK/broker.addr" ] && break; sleep 0.1; done
cat > "$WORK/OvakCfg.ini" <<CFG
[General]
mode=0
local_addr=10.1.2.3
[mode_i]
comm_broker=$(head -1 "$WORK/broker.addr")
comm_system_oper_topic=sys-oper
comm_system_base_topic=sys-base
comm_platform_oper_topic=plat-oper
comm_platform_monitor_topic=plat-monitor
comm_platform_warning_topic=plat-warning
comm_platform_base_topic=plat-base
[event_i]
warning_user_event=true
warning_critical_file_event=true
warning_host_system_command_event=true
warning_host_system_service_event=true
status_cpu_usage_event=true
login_link_activity_event=true
[config_i]
status_check_period=60
warning_critical_file_list=$WORK/marker
warning_host_system_command_list=/usr/bin/wget
warning_host_system_service_list=sshd
CFG
cd "$WORK/run"
OVAK_PID_FILE="$WORK/ovak-daemon.pid" "$BUILD/daemon/ovak-daemon" > "$WORK/daemon.log" 2>&1 &
DAEMON=$!
echo "$DAEMON" > "$WORK/daemon.pidnum"
while [ ! -e "$WORK/stop" ]; do sleep 0.2; done
kill -QUIT "$DAEMON"; wait "$DAEMON" || true
exec 8>&-
wait "$BROKER" || true
touch "$WORK/done"
INNER
"$ROOT/tests/netns/netns-run.sh" "$ROOT/tests/netns/auditctl" bash "$WORK/inner.sh" "$WORK" "$BUILD" &
for _ in $(seq 1 100); do [ -s "$WORK/daemon.pidnum" ] && break; sleep 0.1; done
DAEMON="$(cat "$WORK/daemon.pidnum")"
sleep 10 # start-up is not load

ticks() { awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }
HZ="$(getconf CLK_TCK)"
d0=$(ticks "$DAEMON"); a0=$(ticks "$AUDITD_PID"); t0=$(date +%s.%N)
"$BUILD/bench/station/station_load_exec" "$RATE" "$SECS"
d1=$(ticks "$DAEMON"); a1=$(ticks "$AUDITD_PID"); t1=$(date +%s.%N)
awk -v d=$((d1 - d0)) -v a=$((a1 - a0)) -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
    'BEGIN { t = t1 - t0; printf "over %.1f s: daemon %.1f %% of one core, auditd %.1f %%\n", t, 100 * d / hz / t, 100 * a / hz / t }'

# Kept up: the change of the marker is the newest event of the audit log
# once the load has ended; the daemon has caught up when its record shows.
start=$(date +%s.%N)
echo changed >> "$WORK/marker"
caught=""
for _ in $(seq 1 600); do
    if grep -q "$WORK/marker" "$WORK/daemon.log"; then caught=1; break; fi
    sleep 0.1
done
end=$(date +%s.%N)
if [ -n "$caught" ]; then
    awk -v s="$start" -v e="$end" 'BEGIN { printf "kept up: the event after the load was handled %.1f s after the load ended\n", e - s }'
else
    echo "did not keep up: the event after the load was not handled within 60 s"
fi
echo "daemon log: $WORK/daemon.log"
