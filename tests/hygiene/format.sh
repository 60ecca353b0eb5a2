#!/bin/sh
# The C++ sources keep the layout of .clang-format. clang-format-14 first,
# the version the layout is written for; skipped (77) where none is installed.
# Usage: format.sh SOURCE_DIR
set -eu
root=${1:?usage: format.sh SOURCE_DIR}
format=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then
    format=$candidate
    break
  fi
done
if [ -z "$format" ]; then
  echo "clang-format is not installed: the layout goes unchecked"
  exit 77
fi
cd "$root"
files=$(find src tests fuzz -name '*.cc' -o -name '*.h' | sort)
# One file at a time would take as long again; the names hold no spaces.
# shellcheck disable=SC2086
if ! "$format" --dry-run -Werror $files; then
  echo "not in the layout of .clang-format: $format -i over the files above" >&2
  exit 1
fi
echo "$($format --version | head -n 1): every C++ source in the layout of .clang-format"
