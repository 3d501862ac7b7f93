#!/usr/bin/env bash
# Builds the device-frame fuzzer (stream reader and frame parser) with clang's
# libFuzzer, outside the main CMake build, and runs it.
#   fuzz/build-and-run-frame.sh [seconds]      (default 60)
# The work corpus grows in $FUZZ_WORK (default /tmp/ovak-frame-fuzz); the seed
# corpus kept in the repository (fuzz/corpus-frame) is only read.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
SECS="${1:-60}"
WORK="${FUZZ_WORK:-/tmp/ovak-frame-fuzz}"
mkdir -p "$WORK/corpus" "$WORK/artifacts"

# shellcheck disable=SC2046
clang++ -std=c++17 -g -O1 -fPIC -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" $(pkg-config --cflags Qt5Core) \
  "$HERE/frame_fuzz.cpp" "$ROOT/daemon/factory/framereader.cpp" "$ROOT/daemon/factory/messageii.cpp" \
  "$ROOT/daemon/endianconv.cpp" "$ROOT/share/common.cpp" "$ROOT/share/userlog.cpp" \
  $(pkg-config --libs Qt5Core) \
  -o "$WORK/frame_fuzz"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$WORK/frame_fuzz" -max_total_time="$SECS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$WORK/artifacts/" -print_final_stats=1 \
  "$WORK/corpus" "$HERE/corpus-frame"
