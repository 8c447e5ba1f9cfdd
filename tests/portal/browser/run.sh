#!/bin/sh
# Runs the portal's browser test: installs playwright-core from the lock file into the
# build tree (no browser download: Debian's chromium drives the pages), then starts a
# daemon and the browser inside a named network namespace of the test's own. There the
# daemon installs its capture rules for real (DORV_NETNS_CAPTURE) on two veth pairs
# that end in the same namespace, and the data check's fixed addresses live on its
# loopback, so a connect completes while no packet leaves the namespace. Exit 77
# (skipped) when something it needs is missing.
# Usage: run.sh SOURCE_DIR WORK_DIR DORV_PROGRAM STANDIN_XRAY
set -eu
src=$1 work=$2 prog=$3 xray=$4
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "the browser test needs root for its own network namespace"
command -v node >/dev/null 2>&1 || skip "node is not installed (make test-deps installs it)"
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium is not installed (make test-deps installs it)"
command -v ip >/dev/null 2>&1 || skip "ip is not installed (make test-deps installs it)"
command -v nft >/dev/null 2>&1 || skip "nft is not installed (make test-deps installs it)"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 20 ] || skip "node $major is too old for playwright-core (20 or later needed)"
mkdir -p "$work"
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) || skip "npm ci could not install playwright-core"
fi
/usr/bin/chromium --headless --no-sandbox --disable-gpu --dump-dom about:blank >/dev/null 2>&1 ||
  skip "chromium cannot start here"

ns=dorv-browser-$$
cleanup() {
  # Whatever still runs in the namespace was started by this test.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ip netns add "$ns" || skip "cannot make a network namespace here"
nsip() { ip -n "$ns" "$@"; }
nsip link set lo up
# The router's LAN and WAN: each a veth pair whose peer stays in the namespace.
nsip link add br-lan type veth peer name lan-peer
nsip link add wan0 type veth peer name wan-peer
for l in br-lan lan-peer wan0 wan-peer; do nsip link set "$l" up; done
nsip addr add 192.168.50.1/24 dev br-lan
nsip addr add 203.0.113.1/24 dev wan0
nsip route add default via 203.0.113.2 dev wan0
# The data check's targets: the test listens there itself.
nsip addr add 1.1.1.1/32 dev lo
nsip addr add 8.8.8.8/32 dev lo
status=0
ip netns exec "$ns" env DORV_NETNS_CAPTURE=1 node "$src/portal.mjs" "$work" "$prog" "$xray" || status=$?
exit $status
