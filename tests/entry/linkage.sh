#!/usr/bin/env bash
# The shell's executable needs none of the window toolkit's libraries: its
# window back end brings them, and takes the program's own code from the
# executable rather than a copy of its own (one copy of each process-wide
# record).
#   linkage.sh EXECUTABLE WINDOW_BACK_END
set -euo pipefail
exe=$1
module=$2
needed=$(readelf -d "$exe")
grep -q '(NEEDED)' <<<"$needed" || { echo "readelf listed no library for $exe" >&2; exit 1; }
if grep -E '\(NEEDED\).*\[libQt' <<<"$needed"; then
  echo "$exe links the window toolkit" >&2
  exit 1
fi
grep -qE '\(NEEDED\).*\[libQt6WebEngineCore' <<<"$(readelf -d "$module")" || {
  echo "$module does not link the web engine" >&2
  exit 1
}
own=$(nm -DC --defined-only "$module" | awk '($2 == "T" || $2 == "D" || $2 == "B") && index($3, "tavrel::platform::") == 1')
if [ -n "$own" ]; then
  printf '%s carries its own copy of the platform layer:\n%s\n' "$module" "$own" >&2
  exit 1
fi
