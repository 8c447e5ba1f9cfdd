#!/bin/sh
# Says how many tests of the last ctest run in the build folder skipped because they
# need root (network namespaces, firewall rules, tunnel devices). Every such skip says
# "needs root" in its reason, once per skipped test.
# Usage: sh scripts/root-skips.sh [build folder]
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
n=$(grep -c "needs root" "$log")
if [ "$n" -eq 0 ]; then
  echo "root tests: none skipped"
else
  echo "root tests: $n skipped (they need root; run make test as root to include them)"
fi
