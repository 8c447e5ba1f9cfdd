#!/bin/sh
# Runs the portal's browser test: installs playwright-core from the lock file into the
# build tree (no browser download: Debian's chromium drives the pages), then starts a
# daemon and the browser inside a network namespace of their own, where nothing but
# loopback exists. Exit 77 (skipped) when something it needs is missing.
# Usage: run.sh SOURCE_DIR WORK_DIR DORV_PROGRAM STANDIN_XRAY
set -eu
src=$1 work=$2 prog=$3 xray=$4
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "the browser test needs root for its own network namespace"
command -v node >/dev/null 2>&1 || skip "node is not installed (make test-deps installs it)"
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium is not installed (make test-deps installs it)"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 20 ] || skip "node $major is too old for playwright-core (20 or later needed)"
mkdir -p "$work"
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) || skip "npm ci could not install playwright-core"
fi
/usr/bin/chromium --headless --no-sandbox --disable-gpu --dump-dom about:blank >/dev/null 2>&1 ||
  skip "chromium cannot start here"
exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$@"' "$src/portal.mjs" "$work" "$prog" "$xray"
