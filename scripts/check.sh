#!/bin/sh
# The tree's own checks: every C++ file formatted with the pinned clang-format, and no
# module including one above it. Takes seconds; CI runs it before the tests.
set -e
cd "$(dirname "$0")/.."
. scripts/versions.sh
command -v "$CLANG_FORMAT" >/dev/null || { echo "check: $CLANG_FORMAT missing (make test-deps installs it)" >&2; exit 2; }
git ls-files -z '*.cc' '*.h' | xargs -0 "$CLANG_FORMAT" --dry-run --Werror
sh scripts/check-layers.sh src
echo "check: format and layers are clean"
