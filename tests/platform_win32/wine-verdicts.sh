#!/usr/bin/env bash
# The suite's check of its own verdicts: a test that fails next to one that
# skips, in one program, fails the run.
#   wine-verdicts.sh BUILD_DIR PROGRAM
# Runs inside the Wine session of the suite (its server is up).
set -uo pipefail
build=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
export TAVREL_VERDICT_TRIAL=1
status=0

# The program alone: a failure beside a skip is a failure, never the skip code.
"$here/wine-run.sh" "$program" --gtest_filter='VerdictTrial.*' >/dev/null 2>&1
code=$?
if [ "$code" = 0 ] || [ "$code" = 77 ]; then
  echo "the program gave $code for a run with a failed and a skipped test" >&2
  status=1
fi

# The entries as CTest registered them, without the session's start and end
# (the outer run owns the session). A folder of its own keeps this run's
# logs out of the outer run's.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'subdirs("%s")\n' "$build" >"$scratch/CTestTestfile.cmake"
output=$(cd "$scratch" && ctest -R '^win32\.VerdictTrial\.' -FA '.*' 2>&1)
code=$?
printf '%s\n' "$output"
if [ "$code" = 0 ]; then
  echo "the run passed although a test failed" >&2
  status=1
fi
grep -Eq 'win32\.VerdictTrial\.FailsWhenAsked .*\*\*\*Failed' <<<"$output" ||
  { echo "the failing test has no verdict of its own" >&2; status=1; }
grep -Eq 'win32\.VerdictTrial\.SkipsWhenAsked .*\*\*\*Skipped' <<<"$output" ||
  { echo "the skipping test has no verdict of its own" >&2; status=1; }
exit $status
