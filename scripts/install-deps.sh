#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, run and test.
# Idempotent; run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  # build
  cmake ninja-build g++ pkg-config lld
  qtbase5-dev libqt5sql5-sqlite libqt5serialport5-dev
  librdkafka-dev libudev-dev libaudit-dev libauparse-dev libssl-dev
  libgtest-dev libbenchmark-dev
  # fuzzing (clang's libFuzzer)
  clang libclang-rt-14-dev
  # tools the agent runs, and the services its tests start
  auditd iptables iproute2 lm-sensors net-tools psmisc procps util-linux ipmitool bc udev openssl
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
