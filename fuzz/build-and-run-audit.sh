#!/usr/bin/env bash
# Builds the audit log parser fuzzer with clang's libFuzzer (outside the main
# CMake build) and runs it.
#   fuzz/build-and-run-audit.sh [seconds]      (default 60)
# The work corpus grows in $FUZZ_WORK (default /tmp/ovak-audit-fuzz); the
# seed corpus kept in the repository (fuzz/corpus-audit) is only read.
#
# The system libauparse is not built with AddressSanitizer, so a read past
# one of its buffers goes unnoticed there. Point AUPARSE_BUILD at a tree of
# the audit userspace sources (the version the system has) configured and
# built with clang and -fsanitize=address,undefined to link that instead:
#   AUPARSE_BUILD=/path/to/audit-3.0.9 fuzz/build-and-run-audit.sh 600
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
SECS="${1:-60}"
WORK="${FUZZ_WORK:-/tmp/ovak-audit-fuzz}"
mkdir -p "$WORK/corpus" "$WORK/artifacts"

if [ -n "${AUPARSE_BUILD:-}" ]; then
  AUPARSE_FLAGS=(-I"$AUPARSE_BUILD/auparse" "$AUPARSE_BUILD/auparse/.libs/libauparse.a"
                 "$AUPARSE_BUILD/lib/.libs/libaudit.a" "$AUPARSE_BUILD/common/.libs/libaucommon.a")
else
  # shellcheck disable=SC2207
  AUPARSE_FLAGS=($(pkg-config --cflags --libs auparse))
fi

# shellcheck disable=SC2046
clang++ -std=c++17 -g -O1 -fPIC -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DOVAK_SOURCE_ROOT="\"$ROOT/\"" -I"$ROOT" $(pkg-config --cflags Qt5Core) \
  "$HERE/audit_fuzz.cpp" "$ROOT/daemon/frame/auditparser.cpp" "$ROOT/daemon/frame/auditevent.cpp" \
  "$ROOT/share/log.cpp" \
  "${AUPARSE_FLAGS[@]}" $(pkg-config --libs Qt5Core) \
  -o "$WORK/audit_fuzz"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$HERE/audit-lsan.supp"
"$WORK/audit_fuzz" -max_total_time="$SECS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$HERE/audit.dict" -close_fd_mask=1 -artifact_prefix="$WORK/artifacts/" -print_final_stats=1 \
  "$WORK/corpus" "$HERE/corpus-audit"
