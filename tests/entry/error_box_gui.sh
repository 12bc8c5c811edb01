#!/usr/bin/env bash
# The start-failure box on a real display: shown once, the process ends with
# exit code 1 only after the box is closed. No window manager: the one of the
# private desktop now and then fails to map a window within any wait.
#   error_box_gui.sh PROBE ERROR_BOX GUI_SESSION
set -euo pipefail
probe=$1 box=$2 session=$3

work=$(mktemp -d /tmp/tavrel-box-gui.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The probe finds the box program beside itself.
cp "$probe" "$work/tavrel-entry-probe"
cp "$box" "$work/tavrel-error-box"
shot_dir=$(pwd)

export WORK=$work SHOT=$shot_dir/error-box.png
"$session" --no-wm -- bash -euo pipefail -c '
  unset TAVREL_NO_DIALOG
  # The toolkit asks the session bus for the accessibility bus at start,
  # which in a fresh private session can stall it for 20 s or more; the box
  # needs no bus, so the test gives it none.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tavrel-no-bus
  TAVREL_DESKTOP_DATA_DIR="$WORK/data" "$WORK/tavrel-entry-probe" report-twice "the Node runtime is missing" &
  pid=$!
  win=
  for _ in $(seq 400); do
    win=$(xdotool search --onlyvisible --name "^Tavrel$" 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no message box appeared" >&2; kill $pid; exit 1; }
  sleep 0.5
  import -window root "$SHOT"
  kill -0 $pid || { echo "the process ended while its box was open" >&2; exit 1; }
  n=$(xdotool search --onlyvisible --name "^Tavrel$" | wc -l)
  [ "$n" = 1 ] || { echo "expected one box, saw $n" >&2; exit 1; }
  xdotool windowfocus --sync "$win" key Return
  status=0
  wait $pid || status=$?
  [ "$status" = 0 ] || { echo "exit code $status after the box" >&2; exit 1; }
  # The second report of the same process showed no box of its own.
  grep -c "START FAILED" "$WORK"/data/logs/desktop-2*.log | grep -qx 2
  echo "box shown once, closed, process ended"
'
# A failed start: exit code 1, after the box is closed.
"$session" --no-wm -- bash -euo pipefail -c '
  unset TAVREL_NO_DIALOG
  # The toolkit asks the session bus for the accessibility bus at start,
  # which in a fresh private session can stall it for 20 s or more; the box
  # needs no bus, so the test gives it none.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tavrel-no-bus
  TAVREL_DESKTOP_DATA_DIR="$WORK/data2" "$WORK/tavrel-entry-probe" fail-start "the App Host did not become healthy" &
  pid=$!
  win=
  for _ in $(seq 400); do
    win=$(xdotool search --onlyvisible --name "^Tavrel$" 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no message box appeared" >&2; kill $pid; exit 1; }
  sleep 0.3
  kill -0 $pid
  xdotool windowfocus --sync "$win" key Return
  status=0
  wait $pid || status=$?
  [ "$status" = 1 ] || { echo "exit code $status, expected 1" >&2; exit 1; }
  echo "failed start ended with 1 after the box"
'
# A fatal signal on a thread of its own: the box still comes, and the
# process ends by SIGABRT only once it is closed.
"$session" --no-wm -- bash -euo pipefail -c '
  unset TAVREL_NO_DIALOG
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tavrel-no-bus
  TAVREL_DESKTOP_DATA_DIR="$WORK/data3" "$WORK/tavrel-entry-probe" abort-unnamed 2>/dev/null &
  pid=$!
  win=
  for _ in $(seq 400); do
    win=$(xdotool search --onlyvisible --name "^Tavrel$" 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no message box appeared" >&2; kill $pid; exit 1; }
  sleep 0.3
  kill -0 $pid
  xdotool windowfocus --sync "$win" key Return
  status=0
  wait $pid || status=$?
  [ "$status" = 134 ] || { echo "exit status $status, expected 134 (SIGABRT)" >&2; exit 1; }
  echo "crash on a thread ended by SIGABRT after the box"
'
