#!/bin/sh
# Stands in for tavrel-error-box beside the probe: records each box it is
# asked to show in $TAVREL_TEST_BOX_LOG instead of showing it.
caption= text=
while [ $# -gt 1 ]; do
  case "$1" in
    --caption) caption=$2 ;;
    --text) text=$2 ;;
  esac
  shift 2
done
[ -n "$TAVREL_TEST_BOX_LOG" ] || exit 2
printf '%s\n%s\n--box-end--\n' "$caption" "$text" >> "$TAVREL_TEST_BOX_LOG"
# A box the user keeps open until the test says it is closed.
if [ -n "$TAVREL_TEST_BOX_UNTIL" ]; then
  while [ ! -e "$TAVREL_TEST_BOX_UNTIL" ]; do sleep 0.02; done
  exit 0
fi
# A box the user keeps open for a while.
[ -z "$TAVREL_TEST_BOX_SECONDS" ] || exec sleep "$TAVREL_TEST_BOX_SECONDS"
