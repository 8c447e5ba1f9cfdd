#!/bin/sh
# Builds the libFuzzer targets (tests/*/fuzz/*_fuzz.cc) with clang, with AddressSanitizer
# and UndefinedBehaviorSanitizer, in a build folder of their own, and runs each one for
# a while from its seed corpus (tests/<module>/fuzz/corpus/<target>/). Inputs the
# fuzzer finds go to a temporary folder, or, when a corpus folder is given, to
# <corpus folder>/<target>/, kept for the next run; a crash leaves its input in the
# build folder. Each target's runs are printed, and a summary at the end.
# Usage: sh scripts/fuzz.sh [seconds per target] [build folder] [corpus folder]
# FUZZ_TARGETS="a b" limits the run to those targets. FUZZ_RUNS=N ends each target
# after N runs (the seconds, when not 0, still cap it). FUZZ_SANITIZE names the
# sanitizers (default "address,undefined"); "undefined" alone runs several times
# faster, for long runs whose corpus is then replayed with the default set.
set -e
cd "$(dirname "$0")/.."
secs=${1:-20}
dir=${2:-build-fuzz}
keep=${3:-}
san=${FUZZ_SANITIZE:-address,undefined}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (sh scripts/deps.sh test installs it)" >&2
  exit 1
fi
if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir/fuzz-sanitize" 2>/dev/null)" != "$san" ]; then
  echo "fuzz: $dir was built with other sanitizers; give another build folder" >&2
  exit 1
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORV_FUZZ=ON -DDORV_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,$san -fno-sanitize-recover=undefined" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$san" >/dev/null
  echo "$san" >"$dir/fuzz-sanitize"
fi
targets=""
for src in tests/*/fuzz/*_fuzz.cc; do
  [ -f "$src" ] || continue
  targets="$targets $(basename "$src" .cc)"
done
[ -z "${FUZZ_TARGETS:-}" ] || targets=$FUZZ_TARGETS
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
cmake --build "$dir" -j "${JOBS:-2}" --target $targets
failed=0
summary=""
log=$(mktemp)
for t in $targets; do
  bin=$(find "$dir/tests" -type f -name "$t" | head -n 1)
  [ -n "$bin" ] || { echo "fuzz: $t was not built"; failed=$((failed + 1)); continue; }
  seeds=$(ls -d tests/*/fuzz/corpus/"$t" 2>/dev/null | head -n 1)
  if [ -n "$keep" ]; then
    work="$keep/$t"
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
  else
    work=$(mktemp -d)
  fi
  limits="-max_total_time=$secs"
  [ -z "${FUZZ_RUNS:-}" ] || limits="-runs=$FUZZ_RUNS"
  [ -z "${FUZZ_RUNS:-}" ] || [ "$secs" = 0 ] || limits="$limits -max_total_time=$secs"
  echo "fuzz: $t ($limits, $san)"
  if ! (cd "$dir" && "$OLDPWD/$bin" $limits -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$work" ${seeds:+"$OLDPWD/$seeds"} >"$log" 2>&1); then
    tail -n 40 "$log"
    failed=$((failed + 1))
    line="$t: FAILED"
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    line="$t: ${runs:-?} runs in ${took:-?} s, corpus $(ls "$work" | wc -l) inputs"
    echo "fuzz: $line"
  fi
  summary="$summary
  $line"
  [ -n "$keep" ] || rm -rf "$work"
done
rm -f "$log"
echo "fuzz: summary:$summary"

if [ "$failed" -eq 0 ]; then echo "fuzz: every target ran clean"; else echo "fuzz: $failed target(s) failed"; fi
[ "$failed" -eq 0 ]
