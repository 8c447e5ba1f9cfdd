#!/bin/sh
# Installs the Debian packages the build and the tests need, when they are missing.
# Only root can install; anyone else is told what is missing.
set -e
. "$(dirname "$0")/versions.sh"
BUILD="cmake ninja-build g++ pkg-config python3 nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev ccache"
TEST="nftables iptables iproute2 openssl python3 v2ray microsocks clang libclang-rt-dev strace liblwip-dev chromium fonts-dejavu-core $CLANG_FORMAT_PKG"
# The portal's browser test drives chromium from Node.js (playwright-core, installed by
# the test itself from its lock file); a machine without Node.js gets Debian's.
[ "$1" = "test" ] && ! command -v node >/dev/null 2>&1 && TEST="$TEST nodejs npm"
# Benchmarks only (never CI): load generator and the Go yardstick of bench_api.
BENCH="wrk golang-go curl python3"
# The ARMv7 cross build: Debian's armhf compiler, the armhf libraries and qemu-user (the
# tests run against the armhf C and C++ runtimes of the multiarch packages).
ARMV7="g++-arm-linux-gnueabihf qemu-user-static libc6:armhf libstdc++6:armhf libssl-dev:armhf libcurl4-openssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libcpp-httplib-dev:armhf"
want="$BUILD"
[ "$1" = "test" ] && want="$BUILD $TEST"
[ "$1" = "bench" ] && want="$BUILD $BENCH"
if [ "$1" = "armv7" ]; then
  want="$BUILD $ARMV7"
  if [ "$(id -u)" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    rm -f /var/lib/apt/periodic/dorv-update-stamp  # the armhf lists must be fetched
  fi
fi
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing (install them as root)" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/dorv-update-stamp
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +720 2>/dev/null)" ]; then
  apt-get update -qq && mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi
# Install one by one so a package this release lacks does not stop the rest.
apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1 || for p in $missing; do
  apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 || echo "could not install $p" >&2
done
