#!/bin/sh
# Runs a test program in a network namespace of its own and a private mount
# namespace in which /usr/sbin/auditctl is a fake, so that what the
# controller does at every reload ("iptables -F", "auditctl -D") and the
# rules and interface changes of its requests never reach the host.
#   netns-run.sh FAKE_AUDITCTL PROGRAM [ARGS...]
# (tests/CMakeLists.txt puts it in front of a test with ovak_in_netns).
# The namespace is deleted when the program has ended.
set -u
fake="$1"
shift
ns="ovaki21-$$"
if ! ip netns add "$ns"; then
    echo "netns-run: cannot create network namespace $ns" >&2
    exit 1
fi
cleanup() { ip netns del "$ns" 2>/dev/null; }
trap 'cleanup; exit 130' INT TERM
rc=0
ip netns exec "$ns" unshare --mount --propagation private sh -c '
    set -e
    fake="$1"
    shift
    ip link set lo up
    if [ -e /usr/sbin/auditctl ]; then
        mount --bind "$fake" /usr/sbin/auditctl
        # Never go on with the real one in place.
        cmp -s "$fake" /usr/sbin/auditctl
    fi
    export OVAK_NETNS_RUN=1
    exec "$@"
' netns-run "$fake" "$@" || rc=$?
cleanup
exit "$rc"
