#!/bin/sh
# The variables that HACKING.md's table says the tests and programs read
# from the environment are the ones the code reads: every CHAFFER name
# quoted in src/ or tests/ is in that table or in a manual page's
# ENVIRONMENT section (the sysop's), and every name in the table is quoted
# somewhere. So a knob cannot be added, or left behind, unseen.
# Usage: environment.sh SOURCE_DIR
set -eu
root=${1:?usage: environment.sh SOURCE_DIR}
map=$root/HACKING.md
[ -f "$map" ] || { echo "no $map" >&2; exit 1; }

table=$(awk '
  /^## What the tests read from the environment/ { in_table = 1; next }
  in_table && /^## / { exit }
  in_table && /^\|/ { print $2 }
' FS='|' "$map" | grep -oE '`CHAFFER[A-Z0-9_]*`' | tr -d '`' | sort -u)
[ -n "$table" ] || { echo "$map: no table of the environment's variables" >&2; exit 1; }
# A table cut in two by a blank line is two tables to a Markdown reader.
awk '
  /^## What the tests read from the environment/ { in_table = 1; next }
  in_table && /^## / { exit }
  in_table && /^\|/ { rows = 1; if (gap && !bad) { print "a blank line cuts the table before: " $0; bad = 1 } }
  in_table && rows && /^$/ { gap = 1 }
  in_table && rows && /^[^|]/ { gap = 0; rows = 0 }
  END { exit bad }
' "$map" >&2 || exit 1
duplicated=$(awk '
  /^## What the tests read from the environment/ { in_table = 1; next }
  in_table && /^## / { exit }
  in_table && /^\|/ { print $2 }
' FS='|' "$map" | sort | uniq -d)
[ -z "$duplicated" ] || { echo "$map: rows named twice:$duplicated" >&2; exit 1; }

manuals=$(for page in "$root"/man/*.[15]; do
  awk '/^\.Sh ENVIRONMENT/ { on = 1; next } on && /^\.Sh / { exit } on' "$page"
done | grep -oE 'CHAFFER[A-Z0-9_]*' | sort -u)
read_by_code=$(grep -rhoE '"CHAFFER[A-Z0-9_]*"' "$root/src" "$root/tests" | tr -d '"' | sort -u)

status=0
for name in $read_by_code; do
  if ! printf '%s\n' $table $manuals | grep -qx "$name"; then
    echo "$name is read by the code but in neither HACKING.md's table nor a manual's ENVIRONMENT" >&2
    status=1
  fi
done
for name in $table; do
  if ! printf '%s\n' $read_by_code | grep -qx "$name"; then
    echo "$name is in HACKING.md's table but nothing in src/ or tests/ reads it" >&2
    status=1
  fi
done
exit $status
