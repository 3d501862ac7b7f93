#!/usr/bin/env bash
# Builds the white-list range-parser fuzzer with clang's libFuzzer (outside
# the main CMake build) and runs it.
#   fuzz/build-and-run-range.sh [seconds]      (default 60)
# The work corpus grows in $FUZZ_WORK (default /tmp/ovak-range-fuzz); the
# seed corpus kept in the repository (fuzz/corpus-range) is only read.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
SECS="${1:-60}"
WORK="${FUZZ_WORK:-/tmp/ovak-range-fuzz}"
mkdir -p "$WORK/corpus" "$WORK/artifacts"

# shellcheck disable=SC2046
clang++ -std=c++17 -g -O1 -fPIC -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" $(pkg-config --cflags Qt5Core) \
  "$HERE/range_fuzz.cpp" "$ROOT/share/rangeparser.cpp" \
  $(pkg-config --libs Qt5Core) \
  -o "$WORK/range_fuzz"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$WORK/range_fuzz" -max_total_time="$SECS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$WORK/artifacts/" -print_final_stats=1 \
  "$WORK/corpus" "$HERE/corpus-range"
