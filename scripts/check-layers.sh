#!/bin/sh
# Fails when a module includes a module above it. The order:
#   base -> platform -> config -> fault -> {core, capture, links, diag, update}
#        -> engine -> control -> portal -> app
# A module may include itself, anything below it, and its peers on the same level.
# If a lower module seems to need an upper one, pass a callback or an interface down.
# Usage: sh scripts/check-layers.sh [source folder, default src]
set -e
src=${1:-"$(dirname "$0")/../src"}
[ -d "$src" ] || { echo "check-layers: no folder $src" >&2; exit 2; }
# Prints the level of a module, or nothing for a folder that is not one.
level() {
  case "$1" in
    base) echo 0 ;;
    platform) echo 1 ;;
    config) echo 2 ;;
    fault) echo 3 ;;
    core | capture | links | diag | update) echo 4 ;;
    engine) echo 5 ;;
    control) echo 6 ;;
    portal) echo 7 ;;
    app) echo 8 ;;
  esac
}
bad=0
for dir in "$src"/*/; do
  mod=$(basename "$dir")
  own=$(level "$mod")
  if [ -z "$own" ]; then
    echo "check-layers: src/$mod is not a module of the plan; add it to scripts/check-layers.sh" >&2
    bad=1
    continue
  fi
  # Every quoted include of the form "module/file", with its file and line.
  out=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$dir" 2>/dev/null || true)
  [ -n "$out" ] || continue
  while IFS= read -r hit; do
    inc=$(printf '%s\n' "$hit" | sed -E 's/^[^"]*"([a-z_]+)\/.*$/\1/')
    theirs=$(level "$inc")
    [ -n "$theirs" ] || continue  # not a module (a generated or system header)
    if [ "$theirs" -gt "$own" ]; then
      file=$(printf '%s\n' "$hit" | cut -d: -f1,2)
      echo "$file: $mod includes $inc, which is above it" >&2
      bad=1
    fi
  done <<EOT
$out
EOT
done
exit $bad
