#!/bin/sh
# Runs every benchmark program of a build, plus the baselines measured beside them.
set -e
build=${1:-build}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export DORV_BENCH_DIR="$dir"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
# Baseline: Python's json module loading and dumping the same 5,000-profile file.
if [ -f "$dir/dorv-bench-config.json" ] && command -v python3 >/dev/null; then
  echo "== baseline: python3 json load+dump of the same file"
  python3 - "$dir/dorv-bench-config.json" <<'PY'
import json, sys, time
path = sys.argv[1]
n, t0, c0 = 0, time.perf_counter(), time.process_time()
while time.perf_counter() - t0 < 2 or n < 5:
    with open(path) as f:
        d = json.load(f)
    with open(path + ".py", "w") as f:
        json.dump(d, f, indent=2)
    n += 1
print("python json load+dump: %.2f ms per round wall, %.2f ms CPU (%d rounds)" % (
    (time.perf_counter() - t0) * 1000 / n, (time.process_time() - c0) * 1000 / n, n))
PY
fi
