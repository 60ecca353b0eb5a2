#!/bin/sh
# Every include of a module's header in src/M/ names M itself or a module
# that HACKING.md's module map lets M include; every directory of src/ has
# its row there. The table is read as it stands, so that it and the sources
# cannot drift apart unseen.
# Usage: includes.sh SOURCE_DIR
set -eu
root=${1:?usage: includes.sh SOURCE_DIR}
map=$root/HACKING.md
[ -f "$map" ] || { echo "no $map" >&2; exit 1; }

# One line per module, in the table's order: the module, then those it may
# include. "all of the above" is every module of the rows before it, less
# those named after "but".
rules=$(awk -F'|' '
  /^## Module map/ { in_map = 1; next }
  in_map && /^## / { exit }
  in_map && /^\| *`src\/[a-z]+\/`/ {
    module = $2; gsub(/[ `]/, "", module); sub(/^src\//, "", module); sub(/\/$/, "", module)
    allowed = $(NF - 1); sub(/^ +/, "", allowed); sub(/ +$/, "", allowed)
    line = module
    if (allowed == "the standard library") {
    } else if (allowed ~ /^all of the above/) {
      but = allowed; sub(/^all of the above( but)?/, "", but)
      for (i = 1; i <= count; ++i)
        if (index(but, "`src/" above[i] "/`") == 0) line = line " " above[i]
    } else {
      n = split(allowed, names, /, | and /)
      for (i = 1; i <= n; ++i) {
        known = 0
        for (j = 1; j <= count; ++j) if (above[j] == names[i]) known = 1
        if (known) line = line " " names[i]
        else print "BAD " module ": \"" names[i] "\" is no module above it"
      }
    }
    above[++count] = module
    print line
  }' "$map")

status=0
case $rules in
  "") echo "$map: no module map found" >&2; exit 1 ;;
esac
if printf '%s\n' "$rules" | grep '^BAD ' >&2; then status=1; fi

for dir in "$root"/src/*/; do
  module=$(basename "$dir")
  allowed=$(printf '%s\n' "$rules" | awk -v m="$module" '$1 == m')
  if [ -z "$allowed" ]; then
    echo "src/$module/ has no row in the module map of HACKING.md" >&2
    status=1
    continue
  fi
  # file:line:#include "X/..." for each include of a module's header
  found=$(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]*/' "$dir"* 2>/dev/null || true)
  [ -n "$found" ] || continue
  bad=$(printf '%s\n' "$found" | awk -v allowed="$allowed" -v root="$root/" '
    BEGIN { n = split(allowed, list, " "); for (i = 1; i <= n; ++i) ok[list[i]] = 1 }
    {
      target = $0; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
      if (!(target in ok)) { where = $0; sub(/:[^:]*$/, "", where); sub(root, "", where)
        print where ": includes " target "/, which src/" list[1] "/ may not include" }
    }')
  if [ -n "$bad" ]; then
    printf '%s\n' "$bad" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "includes follow the module map of HACKING.md"
exit $status
