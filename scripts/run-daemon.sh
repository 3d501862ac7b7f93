#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and runs it on the sample
# configuration. The agent finds its files relative to "../", so it runs in
# sample/run with sample/OvakCfg.ini beside that folder. Stop it with
# SIGQUIT (kill -QUIT <pid>) or Ctrl-\ ; SIGUSR1 reloads the configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVAK_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)" --target ovak-daemon
mkdir -p sample/run
cd sample/run
exec "../../$BUILD/daemon/ovak-daemon" "$@"
