#!/bin/sh
# The layering check: silent and successful on the tree, and failing with the file,
# the line and the two modules named on a wrong include in a copy of it.
set -u
script="$1"
tree="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(sh "$script" "$tree" 2>&1) || fail "the tree does not pass: $out"
[ -z "$out" ] || fail "the tree passes but prints: $out"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -R "$tree" "$tmp/src"
mkdir -p "$tmp/src/base" "$tmp/src/capture" "$tmp/src/config"
printf '#include "base/error.h"\n#include "app/daemon.h"\n' >"$tmp/src/base/wrong.cc"
printf '#include "config/model.h"\n#include "core/builder.h"\n' >"$tmp/src/capture/peer.cc"
printf '  #  include "fault/log.h"\n' >"$tmp/src/config/indented.h"
out=$(sh "$script" "$tmp/src" 2>&1) && fail "wrong includes pass"
echo "$out" | grep -qx "$tmp/src/base/wrong.cc:2: base includes app, which is above it" || fail "no line for base -> app: $out"
echo "$out" | grep -qx "$tmp/src/config/indented.h:1: config includes fault, which is above it" || fail "no line for config -> fault: $out"
echo "$out" | grep -q "peer.cc" && fail "a peer include is reported: $out"
[ "$(echo "$out" | wc -l)" -eq 2 ] || fail "expected two lines: $out"

mkdir "$tmp/src/extras"
out=$(sh "$script" "$tmp/src" 2>&1) && fail "an unknown module passes"
echo "$out" | grep -q "src/extras is not a module of the plan" || fail "unknown module not named: $out"
echo "ok"
