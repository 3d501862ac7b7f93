#!/bin/bash
# Whole-agent load benchmark: the real ovak-daemon beside the real auditd,
# with an audit rule on every execve, while a load generator starts
# 1,600 short programs a second for 60 s. Not part of CI.
#
#   bash bench/load/run-load.sh [BUILD_DIR]        (as root; BUILD_DIR: build-bench)
#
# Build first (the Release benchmark build holds the daemon and the generator):
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVAK_BENCH=ON -DOVAK_TESTS=OFF
#   cmake --build build-bench
#
# Settings (environment):
#   OVAK_LOAD_RATE=1600      programs started per second
#   OVAK_LOAD_SECONDS=60     length of the load
#   OVAK_LOAD_PROGRAM=/bin/true
#   OVAK_LOAD_MODE=1         daemon mode: 1 monitoring device (as in
#                            sample/OvakCfg.ini; a device that does not answer),
#                            0 platform (a Kafka broker that does not answer);
#                            either way records go to the local store
#   OVAK_LOAD_IDLE=10        seconds of the idle daemon measured before the load
#   OVAK_LOAD_KEEPUP=5       seconds after the load within which the daemon must
#                            have read the audit log to its end
#   OVAK_LOAD_KEEP=1         keep the temporary folder (logs, configuration)
#
# What it reports: the CPU % (of one core) of ovak-daemon and of auditd over
# the same load minute, from /proc/<pid>/stat utime+stime (the daemon also
# with the programs it ran and waited for), the daemon's peak RSS (VmHWM),
# and whether it kept up. Keeping up is seen from the daemon's own output:
# marker files are in its critical-file list, and one of them is written
# every 5 s of the load and once right after it. A write is an audit event
# in the log behind the load's events; the daemon logs the critical-file
# record it makes of it, which it can only do once its read position has
# passed every event before it. The delay from a write to its record is the
# daemon's lag; it kept up when the marker written after the load shows up
# within OVAK_LOAD_KEEPUP seconds and none written during the load is missing.
#
# What it changes on the host, and undoes on exit (also on Ctrl-C):
# - takes /tmp/ovak-auditd.lock, as the tests that use auditd do, and
#   removes the file again;
# - starts "auditd -n" when no audit daemon runs, with a copy of
#   /etc/audit/auditd.conf whose log is in the temporary folder, and stops
#   it again by its pid (an audit daemon already running is used as it is);
# - raises the kernel's audit backlog limit to 8192 when lower, and enables
#   auditing when it is off; both are read before anything is started (auditd
#   turns auditing on as it starts) and put back once auditd has stopped;
# - adds "-a always,exit -F arch=b64 -S execve -k ovak-load" and deletes
#   exactly that rule again;
# - runs the daemon in a network namespace of its own ("iptables -F" at each
#   reload stays in it) and a private mount namespace in which
#   /usr/sbin/auditctl is a wrapper: it never passes "-D" (the daemon deletes
#   every rule at each reload), passes the daemon's watch and syscall rules to
#   the real auditctl and notes each one added, and those are deleted again
#   at the end. The host's own audit rules are never deleted.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "run-load: no build folder ${1:-$root/build-bench}" >&2; exit 2; }
daemon_bin=$build/daemon/ovak-daemon
gen_bin=$build/bench/load/ovak_load_gen
rate=${OVAK_LOAD_RATE:-1600}
seconds=${OVAK_LOAD_SECONDS:-60}
program=${OVAK_LOAD_PROGRAM:-/bin/true}
mode=${OVAK_LOAD_MODE:-1}
idle=${OVAK_LOAD_IDLE:-10}
keepup=${OVAK_LOAD_KEEPUP:-5}
marker_every=5
real_ctl=/usr/sbin/auditctl
load_rule=(always,exit -F arch=b64 -S execve -k ovak-load)

die() { echo "run-load: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "must run as root"
[ -x "$daemon_bin" ] || die "no daemon at $daemon_bin (build the benchmark folder first)"
[ -x "$gen_bin" ] || die "no load generator at $gen_bin (build the benchmark folder first)"
[ -x "$program" ] || die "load program $program cannot be run"
case "$mode" in 0|1) ;; *) die "OVAK_LOAD_MODE must be 0 or 1" ;; esac
for t in auditd auditctl ip unshare mount flock awk; do
    command -v "$t" >/dev/null || die "$t is missing"
done
[ -x "$real_ctl" ] || die "$real_ctl is missing"

# ---- state that cleanup undoes ---------------------------------------------
tmp=
ns=
daemon_pid=
gen_pid=
watch_pid=
auditd_pid=
auditd_started=0
load_rule_added=0
backlog_found=
enabled_found=
rules_before=
lock=/tmp/ovak-auditd.lock
lock_held=0

# Whether pid still names a process that has not ended (a zombie has).
alive() { [ -n "$1" ] && [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Waits up to $2 seconds for our child $1 to end.
wait_end() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        alive "$1" || break
        sleep 0.1
    done
    ! alive "$1" && { wait "$1" 2>/dev/null; true; }
}

cleanup() {
    set +e
    trap - EXIT INT TERM
    [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
    if [ -n "$gen_pid" ] && alive "$gen_pid"; then
        kill "$gen_pid" 2>/dev/null
        wait_end "$gen_pid" 5
    fi
    if [ -n "$daemon_pid" ] && alive "$daemon_pid"; then
        kill -QUIT "$daemon_pid" 2>/dev/null
        wait_end "$daemon_pid" 15 || { kill -KILL "$daemon_pid" 2>/dev/null; wait_end "$daemon_pid" 5; }
    fi
    # The rules the daemon added through the wrapper, newest first; each line
    # is the command that deletes one.
    if [ -n "$tmp" ] && [ -s "$tmp/rules-added" ]; then
        local -a lines
        mapfile -t lines < "$tmp/rules-added"
        local i
        for ((i = ${#lines[@]} - 1; i >= 0; i--)); do
            local -a args
            read -r -a args <<< "${lines[i]}"
            "$real_ctl" "${args[@]}" >/dev/null 2>&1 || echo "run-load: could not delete the daemon's rule: ${lines[i]}" >&2
        done
        : > "$tmp/rules-added"
    fi
    if [ "$load_rule_added" = 1 ]; then
        "$real_ctl" -d "${load_rule[@]}" >/dev/null || echo "run-load: could not delete the load rule" >&2
    fi
    if [ -n "$rules_before" ] && [ "$("$real_ctl" -l 2>/dev/null)" != "$rules_before" ]; then
        echo "run-load: the audit rules differ from those before the run:" >&2
        "$real_ctl" -l >&2
    fi
    if [ "$auditd_started" = 1 ] && alive "$auditd_pid"; then
        kill -TERM "$auditd_pid"
        wait_end "$auditd_pid" 10 || echo "run-load: auditd $auditd_pid did not stop" >&2
    fi
    # The kernel's settings as they were found, once no audit daemon of this
    # run can change them any more.
    put_back backlog_limit -b "$backlog_found"
    put_back enabled -e "$enabled_found"
    [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    if [ -n "$tmp" ]; then
        if [ "${OVAK_LOAD_KEEP:-0}" = 1 ]; then
            echo "run-load: kept $tmp"
        else
            rm -rf "$tmp"
        fi
    fi
    # Last, and only when this run holds it: the file goes while it is still
    # locked, so that the next run finds it gone or takes a new one.
    if [ "$lock_held" = 1 ]; then
        rm -f "$lock"
        exec 9>&-
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- figures from procfs --------------------------------------------------
clk_tck=$(getconf CLK_TCK)

# "own children" CPU ticks of a process: utime+stime, cutime+cstime.
ticks() {
    local s
    s=$(cat "/proc/$1/stat" 2>/dev/null) || { echo "0 0"; return; }
    s=${s##*) }
    local -a f
    read -r -a f <<< "$s"
    # f[0] is the state (field 3): utime is field 14, stime 15, cutime 16, cstime 17.
    echo "$((f[11] + f[12])) $((f[13] + f[14]))"
}

# "tid name ticks" of every thread of a process.
thread_ticks() {
    local t s name
    for t in /proc/$1/task/*; do
        s=$(cat "$t/stat" 2>/dev/null) || continue
        name=${s#*(}
        name=${name%)*}
        s=${s##*) }
        local -a f
        read -r -a f <<< "$s"
        echo "${t##*/} ${name// /_} $((f[11] + f[12]))"
    done
}

# CPU % of one core from two tick counts over a wall time in seconds.
percent() { awk -v a="$1" -v b="$2" -v t="$3" -v hz="$clk_tck" 'BEGIN { printf "%.1f", (t > 0 ? (b - a) / hz / t * 100 : 0) }'; }

# A field of "auditctl -s".
audit_status() { "$real_ctl" -s 2>/dev/null | awk -v k="$1" '$1 == k { print $2 }'; }

# Sets a field of "auditctl -s" back to the value found ($3, through the
# option $2) when it differs now. Auditing locked on (enabled 2) cannot be
# changed, nor does it need to be.
put_back() {
    local now
    [ -n "$3" ] || return 0
    now=$(audit_status "$1")
    if [ "$now" = "$3" ] || [ "$now" = 2 ]; then
        return 0
    fi
    "$real_ctl" "$2" "$3" >/dev/null || echo "run-load: could not set the audit $1 back to $3 (it is $now)" >&2
}

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# ---- one run at a time -----------------------------------------------------
# The run that held the lock removes its file before it lets go: a lock
# taken on a file that is no longer there keeps no one out, so it is taken
# again on the file that is.
while :; do
    exec 9>>"$lock" || die "cannot open $lock"
    if ! flock -n 9; then
        echo "run-load: waiting for $lock (tests using auditd are running)"
        flock 9 || die "cannot lock $lock"
    fi
    [ /proc/self/fd/9 -ef "$lock" ] && break
    exec 9>&-
done
lock_held=1

# ---- the host's audit settings, before anything is started ----------------
enabled_found=$(audit_status enabled)
backlog_found=$(audit_status backlog_limit)
[ -n "$enabled_found" ] || die "cannot read the kernel's audit status (auditctl -s)"
rules_before=$("$real_ctl" -l 2>/dev/null)

tmp=$(mktemp -d /tmp/ovak-load.XXXXXX) || die "no temporary folder"
chmod 755 "$tmp"
mkdir -p "$tmp/run" "$tmp/markers" "$tmp/auditd" "$tmp/audit-log" || die "cannot fill $tmp"

# ---- auditd ----------------------------------------------------------------
auditd_pid=$(audit_status pid)
log_dir=
if [ -n "$auditd_pid" ] && [ "$auditd_pid" != 0 ] && alive "$auditd_pid"; then
    echo "run-load: using the running audit daemon, pid $auditd_pid"
else
    # The host's settings, with the log in the temporary folder: the load
    # fills and rotates it, not the host's.
    sed -e "s|^[[:space:]]*log_file[[:space:]]*=.*|log_file = $tmp/audit-log/audit.log|" \
        /etc/audit/auditd.conf > "$tmp/auditd/auditd.conf" || die "cannot read /etc/audit/auditd.conf"
    grep -q "^log_file = $tmp/audit-log/audit.log" "$tmp/auditd/auditd.conf" ||
        echo "log_file = $tmp/audit-log/audit.log" >> "$tmp/auditd/auditd.conf"
    chmod 640 "$tmp/auditd/auditd.conf"
    auditd -n -c "$tmp/auditd" > "$tmp/auditd.out" 2>&1 9>&- &
    auditd_pid=$!
    auditd_started=1
    for ((i = 0; i < 100; i++)); do
        [ "$(audit_status pid)" = "$auditd_pid" ] && break
        alive "$auditd_pid" || break
        sleep 0.1
    done
    [ "$(audit_status pid)" = "$auditd_pid" ] || die "auditd did not start: $(cat "$tmp/auditd.out")"
    log_dir=$tmp/audit-log
    echo "run-load: started auditd, pid $auditd_pid, log in $log_dir"
fi
if [ "$(audit_status enabled)" = 0 ]; then
    "$real_ctl" -e 1 >/dev/null || die "cannot enable auditing"
fi
backlog=$(audit_status backlog_limit)
if [ -n "$backlog" ] && [ "$backlog" -lt 8192 ]; then
    "$real_ctl" -b 8192 >/dev/null || die "cannot raise the audit backlog limit"
fi
"$real_ctl" -a "${load_rule[@]}" >/dev/null || die "cannot add the execve rule (is it there already?)"
load_rule_added=1

# ---- the daemon's auditctl -------------------------------------------------
cp "$real_ctl" "$tmp/auditctl.real" || die "cannot copy $real_ctl"
cat > "$tmp/auditctl" <<EOF
#!/bin/sh
# auditctl as the daemon under load sees it: no "-D" (it would delete the
# host's rules), the daemon's own rules passed on and noted, each as the
# command that deletes it, so that they can be deleted again.
real='$tmp/auditctl.real'
added='$tmp/rules-added'
printf '%s\n' "\$*" >> '$tmp/auditctl-calls.log'
case "\${1:-}" in
-w|-a|-A)
    for a in "\$@"; do
        case "\$a" in
        '' | *[!A-Za-z0-9_./,=:+-]*) echo "auditctl (load benchmark): argument refused: \$a" >&2; exit 1 ;;
        esac
    done
    "\$real" "\$@" || exit \$?
    flag=\$1
    shift
    case "\$flag" in -w) flag=-W ;; *) flag=-d ;; esac
    printf '%s %s\n' "\$flag" "\$*" >> "\$added"
    exit 0 ;;
-W|-d)
    # Only a rule the daemon added itself.
    if grep -qxF -- "\$*" "\$added" 2>/dev/null; then
        "\$real" "\$@"
        rc=\$?
        grep -vxF -- "\$*" "\$added" > "\$added.new"
        mv "\$added.new" "\$added"
        exit \$rc
    fi
    exit 0 ;;
-l|-s|-v) exec "\$real" "\$@" ;;
*) exit 0 ;;
esac
EOF
chmod 755 "$tmp/auditctl"
: > "$tmp/rules-added"

# Runs in the daemon's own network and mount namespaces.
cat > "$tmp/launch.sh" <<'EOF'
#!/bin/sh
set -e
wrapper=$1 logdir=$2 run=$3
shift 3
ip link set lo up
mount --bind "$wrapper" /usr/sbin/auditctl
# Never start the daemon with the real auditctl in place.
cmp -s "$wrapper" /usr/sbin/auditctl
if [ -n "$logdir" ]; then
    mount --bind "$logdir" /var/log/audit
fi
cd "$run"
exec "$@"
EOF
chmod 755 "$tmp/launch.sh"

# ---- configuration ---------------------------------------------------------
markers=(m-ready)
for ((s = marker_every; s < seconds; s += marker_every)); do
    markers+=("$(printf 'm-%03d' "$s")")
done
markers+=(m-end)
list='/etc/passwd\n/etc/shadow\n/etc/group\n/etc/sudoers'
for m in "${markers[@]}"; do
    : > "$tmp/markers/$m"
    list="$list\\n$tmp/markers/$m"
done
sed_list=${list//\\/\\\\}
sed -e "s|^mode=.*|mode=$mode|" \
    -e "s|^secevent_critical_file_list=.*|secevent_critical_file_list=\"$sed_list\"|" \
    -e "s|^warning_critical_file_list=.*|warning_critical_file_list=\"$sed_list\"|" \
    "$root/sample/OvakCfg.ini" > "$tmp/OvakCfg.ini" || die "cannot write the configuration"

# ---- the daemon ------------------------------------------------------------
ns=ovak-load-$$
ip netns add "$ns" || { ns=; die "cannot create network namespace ovak-load-$$"; }
(
    export OVAK_PID_FILE=$tmp/ovak-daemon.pid
    exec ip netns exec "$ns" unshare --mount --propagation private \
        "$tmp/launch.sh" "$tmp/auditctl" "$log_dir" "$tmp/run" "$daemon_bin"
) > "$tmp/daemon.log" 2>&1 9>&- &
daemon_pid=$!
echo "run-load: daemon pid $daemon_pid, mode $mode, namespace $ns, log $tmp/daemon.log"

# Notes the time each marker first shows in the daemon's log, reading the
# log as it grows with builtins only (no program started per look).
watch_markers() {
    local pending=("${markers[@]}") line partial= m rest
    exec {nap}<> <(:)
    exec {log}< "$tmp/daemon.log"
    while [ ${#pending[@]} -gt 0 ]; do
        while IFS= read -r -u "$log" line || { partial+=$line; false; }; do
            line=$partial$line
            partial=
            rest=()
            for m in "${pending[@]}"; do
                if [[ $line == *"$tmp/markers/$m"* ]]; then
                    echo "$m $EPOCHREALTIME" >> "$tmp/seen"
                else
                    rest+=("$m")
                fi
            done
            pending=("${rest[@]}")
        done
        read -r -t 0.05 -u "$nap" _
    done
}
watch_markers 9>&- &
watch_pid=$!

# The time a marker was seen, or nothing.
seen_at() { awk -v m="$1" '$1 == m { print $2; exit }' "$tmp/seen" 2>/dev/null; }

# A write to a marker from a process of its own.
touch_marker() { ( : >> "$tmp/markers/$1" ); echo "$1 $EPOCHREALTIME" >> "$tmp/written"; }

# Ready once the daemon reports a write to the first marker: its rules are in
# and its audit source reads the log.
ready=0
for ((i = 0; i < 60; i++)); do
    alive "$daemon_pid" || die "the daemon ended: $(tail -n 20 "$tmp/daemon.log")"
    touch_marker m-ready
    sleep 1
    [ -n "$(seen_at m-ready)" ] && { ready=1; break; }
done
[ "$ready" = 1 ] || die "the daemon reported no critical-file record within 60 s; its log ends with:
$(tail -n 20 "$tmp/daemon.log")"
echo "run-load: daemon ready after $(elapsed "$(awk 'NR == 1 { print $2 }' "$tmp/written")" "$(seen_at m-ready)") s"

# ---- idle, then the load ---------------------------------------------------
read -r d_idle0 _ <<< "$(ticks "$daemon_pid")"
read -r a_idle0 _ <<< "$(ticks "$auditd_pid")"
t_idle0=$(now)
sleep "$idle"
read -r d_idle1 _ <<< "$(ticks "$daemon_pid")"
read -r a_idle1 _ <<< "$(ticks "$auditd_pid")"
t_idle1=$(now)

lost0=$(audit_status lost)
read -r d0 dc0 <<< "$(ticks "$daemon_pid")"
read -r a0 _ <<< "$(ticks "$auditd_pid")"
thread_ticks "$daemon_pid" > "$tmp/threads0"
t0=$(now)
"$gen_bin" --rate "$rate" --seconds "$seconds" "$program" > "$tmp/gen.out" 2>&1 9>&- &
gen_pid=$!
for m in "${markers[@]:1:${#markers[@]}-2}"; do
    at=$(awk -v t0="$t0" -v s="${m#m-}" 'BEGIN { printf "%.3f", t0 + s }')
    wait_s=$(awk -v at="$at" -v now="$(now)" 'BEGIN { d = at - now; printf "%.3f", (d > 0 ? d : 0) }')
    sleep "$wait_s"
    alive "$gen_pid" || break
    touch_marker "$m"
done
wait "$gen_pid"
gen_rc=$?
gen_pid=
t1=$(now)
read -r d1 dc1 <<< "$(ticks "$daemon_pid")"
read -r a1 _ <<< "$(ticks "$auditd_pid")"
thread_ticks "$daemon_pid" > "$tmp/threads1"
lost1=$(audit_status lost)
touch_marker m-end

# Catching up: until the last marker shows, 60 s at most.
deadline=${t1%.*}
((deadline += 60))
while ((${EPOCHSECONDS} < deadline)); do
    [ -n "$(seen_at m-end)" ] && break
    alive "$daemon_pid" || break
    sleep 0.1
done
t2=$(now)
read -r d2 dc2 <<< "$(ticks "$daemon_pid")"
read -r a2 _ <<< "$(ticks "$auditd_pid")"
hwm=$(awk '$1 == "VmHWM:" { print $2 " " $3 }' "/proc/$daemon_pid/status" 2>/dev/null)
# Another program deleting audit rules meanwhile (an "auditctl -D" on the
# host) takes away the load and the markers: the run then proves nothing.
rules_intact=1
"$real_ctl" -l 2>/dev/null | grep -q 'key=ovak-load' || rules_intact=0
alive "$daemon_pid" && daemon_alive=1 || daemon_alive=0

# ---- report ----------------------------------------------------------------
load_s=$(elapsed "$t0" "$t1")
catch_s=$(elapsed "$t1" "$t2")
d_pct=$(percent "$d0" "$d1" "$load_s")
dc_pct=$(percent "$((d0 + dc0))" "$((d1 + dc1))" "$load_s")
a_pct=$(percent "$a0" "$a1" "$load_s")
d_catch=$(percent "$d1" "$d2" "$catch_s")
a_catch=$(percent "$a1" "$a2" "$catch_s")
idle_s=$(elapsed "$t_idle0" "$t_idle1")
idle_pct=$(percent "$d_idle0" "$d_idle1" "$idle_s")
a_idle_pct=$(percent "$a_idle0" "$a_idle1" "$idle_s")

# Lag of each marker: from its write to the daemon's record of it.
lags=$(awk 'FNR == NR { if (!($1 in w)) w[$1] = $2; next } ($1 in w) { printf "%s %.2f\n", $1, $2 - w[$1] }' \
    "$tmp/written" "$tmp/seen" 2>/dev/null)
during=$((${#markers[@]} - 2))
during_seen=$(grep -c '^m-[0-9]' <<< "$lags")
during_written=$(grep -c '^m-[0-9]' "$tmp/written")
max_lag=$(awk '$1 ~ /^m-[0-9]/ { if ($2 > m) m = $2 } END { printf "%.2f", m + 0 }' <<< "$lags")
end_lag=$(awk '$1 == "m-end" { print $2 }' <<< "$lags")
kept=no
if [ -n "$end_lag" ] && [ "$during_seen" = "$during_written" ] && [ "$during_written" = "$during" ] &&
    awk -v l="$end_lag" -v k="$keepup" 'BEGIN { exit !(l <= k) }'; then
    kept=yes
fi
goal=$(awk -v d="$d_pct" -v a="$a_pct" 'BEGIN { print ((d < a) ? "met" : "not met") }')

echo
echo "== ovak whole-agent load: mode $mode, $rate starts/s of $program for $seconds s, $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "load generator:   $(cat "$tmp/gen.out") (exit $gen_rc)"
reached=$(sed -n 's/.* rate=\([0-9.]*\).*/\1/p' "$tmp/gen.out")
if awk -v r="${reached:-0}" -v want="$rate" 'BEGIN { exit !(r < 0.95 * want) }'; then
    echo "                  the machine did not reach $rate starts/s: the figures are for ${reached:-0}/s"
fi
echo "audit:            events lost by the kernel during the load: $((lost1 - lost0))"
printf 'CPU %% of one core over the load (%s s):\n' "$load_s"
printf '  ovak-daemon      %6s   (%s with the programs it ran)\n' "$d_pct" "$dc_pct"
printf '  auditd           %6s\n' "$a_pct"
launched=$(sed -n 's/^launched=\([0-9]*\).*/\1/p' "$tmp/gen.out")
per_k() { awk -v a="$1" -v b="$2" -v n="${launched:-0}" -v hz="$clk_tck" 'BEGIN { printf "%.0f", (n > 0 ? (b - a) / hz * 1000 * 1000 / n : 0) }'; }
printf 'CPU ms per 1,000 program starts: ovak-daemon %s, auditd %s\n' "$(per_k "$d0" "$d1")" "$(per_k "$a0" "$a1")"
# Where the machine could not start programs as fast as asked: the cost
# above idle grows with the starts, so it is scaled to the asked rate.
if awk -v r="${reached:-0}" -v want="$rate" 'BEGIN { exit !(r > 0 && r < 0.95 * want) }'; then
    scale() { awk -v i="$1" -v l="$2" -v r="$reached" -v want="$rate" 'BEGIN { printf "%.1f", i + (l - i) * want / r }'; }
    printf 'scaled to %s starts/s from the idle and the load figures: ovak-daemon ~%s, auditd ~%s\n' \
        "$rate" "$(scale "$idle_pct" "$d_pct")" "$(scale "$a_idle_pct" "$a_pct")"
fi
echo "daemon threads over the load (CPU % of one core):"
awk -v t="$load_s" -v hz="$clk_tck" 'FNR == NR { b[$1] = $3; next }
    { d = $3 - b[$1]; if (d > 0) printf "  %-16s %5.1f  (tid %s)\n", $2, d / hz / t * 100, $1 }' \
    "$tmp/threads0" "$tmp/threads1" | sort -k2 -rn | head -n 8
printf 'after the load, until the last marker (%s s): ovak-daemon %s, auditd %s\n' "$catch_s" "$d_catch" "$a_catch"
printf 'idle before the load (%s s): ovak-daemon %s, auditd %s\n' "$idle_s" "$idle_pct" "$a_idle_pct"
echo "daemon peak RSS:  ${hwm:-unknown} (VmHWM)"
echo "markers during the load: $during_seen of $during_written written seen, largest lag $max_lag s"
if [ -n "$end_lag" ]; then
    echo "marker after the load:   seen $end_lag s after it was written"
else
    echo "marker after the load:   not seen"
fi
echo "kept up:          $kept (the marker after the load within $keepup s, every marker during it seen)"
echo "goal (daemon CPU below auditd's): $goal"
[ "$daemon_alive" = 1 ] || echo "the daemon ENDED during the run; see its log"
if [ "$rules_intact" = 0 ]; then
    echo "the audit rules were DELETED by another program during the run: the figures are not valid"
    if [ -n "$log_dir" ] && command -v ausearch >/dev/null; then
        echo "who deleted rules (command line, parent pid):"
        for f in "$log_dir"/audit.log*; do
            ausearch -if "$f" -m CONFIG_CHANGE -i 2>/dev/null
        done | awk 'BEGIN { RS = "----" } /op=remove_rule/ {
            p = ""; c = ""
            if (match($0, /proctitle=[^\n]*/)) c = substr($0, RSTART + 10, RLENGTH - 10)
            if (match($0, /ppid=[0-9]+/)) p = substr($0, RSTART, RLENGTH)
            print p "|" c }' | sort -u | while IFS='|' read -r p c; do
            parent=$(tr '\0' ' ' 2>/dev/null < "/proc/${p#ppid=}/cmdline")
            echo "  $c (parent ${p#ppid=}: ${parent:-ended})"
        done
    fi
fi
[ "$kept" = yes ] && [ "$rules_intact" = 1 ]
