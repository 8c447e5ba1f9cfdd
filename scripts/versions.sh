# Tool versions the checks are pinned to (sourced by scripts/deps.sh and scripts/check.sh).
# clang-format's output changes between releases, so the format check uses one release:
# Debian's clang-format-14.
CLANG_FORMAT_PKG=clang-format-14
CLANG_FORMAT=clang-format-14
