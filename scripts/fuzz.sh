#!/bin/sh
# Builds the libFuzzer targets (tests/*/fuzz/*_fuzz.cc) with clang, with AddressSanitizer
# and UndefinedBehaviorSanitizer, in a build folder of their own, and runs each one for
# a short while from its seed corpus (tests/<module>/fuzz/corpus/<target>/). Inputs the
# fuzzer finds go to a temporary folder; a crash leaves its input in the build folder.
# Usage: sh scripts/fuzz.sh [seconds per target] [build folder]
set -e
cd "$(dirname "$0")/.."
secs=${1:-20}
dir=${2:-build-fuzz}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (sh scripts/deps.sh test installs it)" >&2
  exit 1
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORV_FUZZ=ON -DDORV_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
fi
targets=""
for src in tests/*/fuzz/*_fuzz.cc; do
  [ -f "$src" ] || continue
  targets="$targets $(basename "$src" .cc)"
done
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
cmake --build "$dir" -j "${JOBS:-2}" --target $targets
failed=0
for t in $targets; do
  bin=$(find "$dir/tests" -type f -name "$t" | head -n 1)
  seeds=$(ls -d tests/*/fuzz/corpus/"$t" 2>/dev/null | head -n 1)
  work=$(mktemp -d)
  echo "fuzz: $t for ${secs}s"
  if ! (cd "$dir" && "$OLDPWD/$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$work" ${seeds:+"$OLDPWD/$seeds"} >"$work.log" 2>&1); then
    tail -n 40 "$work.log"
    failed=$((failed + 1))
  else
    grep -E "^stat::number_of_executed_units|^Done" "$work.log" | sed "s/^/fuzz: $t: /"
  fi
  rm -rf "$work" "$work.log"
done

if [ "$failed" -eq 0 ]; then echo "fuzz: every target ran clean"; else echo "fuzz: $failed target(s) failed"; fi
[ "$failed" -eq 0 ]
