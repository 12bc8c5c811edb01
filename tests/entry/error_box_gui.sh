#!/usr/bin/env bash
# The start-failure box on a real display: shown once, the process ends only
# after the box is closed, and a box whose process is killed goes with it.
# No window manager: the one of the private desktop now and then fails to
# map a window within any wait.
#   error_box_gui.sh PROBE ERROR_BOX GUI_SESSION
set -euo pipefail
probe=$1 box=$2 session=$3

work=$(mktemp -d /tmp/tavrel-box-gui.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The probe finds the box program beside itself.
cp "$probe" "$work/tavrel-entry-probe"
cp "$box" "$work/tavrel-error-box"

export WORK=$work SHOT=$(pwd)/error-box.png
"$session" --no-wm -- bash -euo pipefail -c '
  unset TAVREL_NO_DIALOG
  # The toolkit asks the session bus for the accessibility bus at start,
  # which in a fresh private session can stall it for 20 s or more; the box
  # needs no bus, so the test gives it none.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tavrel-no-bus

  # start_probe DATA SCENARIO [TEXT]: runs the probe; sets pid and win once its box shows.
  start_probe() {
    TAVREL_DESKTOP_DATA_DIR="$WORK/$1" "$WORK/tavrel-entry-probe" "${@:2}" 2>/dev/null &
    pid=$!
    win=
    for _ in $(seq 400); do
      win=$(xdotool search --onlyvisible --name "^Tavrel$" 2>/dev/null | head -n1 || true)
      [ -n "$win" ] && break
      sleep 0.1
    done
    [ -n "$win" ] || { echo "no message box appeared for $2" >&2; kill $pid; exit 1; }
    sleep 0.3
    kill -0 $pid || { echo "$2: the process ended while its box was open" >&2; exit 1; }
  }
  # close_box EXPECTED: closes the box and checks the exit status that follows.
  close_box() {
    xdotool windowfocus --sync "$win" key Return
    status=0
    wait $pid || status=$?
    [ "$status" = "$1" ] || { echo "exit status $status, expected $1" >&2; exit 1; }
  }

  start_probe data report-twice "the Node runtime is missing"
  import -window root "$SHOT"
  n=$(xdotool search --onlyvisible --name "^Tavrel$" | wc -l)
  [ "$n" = 1 ] || { echo "expected one box, saw $n" >&2; exit 1; }
  close_box 0
  # The second report of the same process showed no box of its own.
  grep -c "START FAILED" "$WORK"/data/logs/desktop-2*.log | grep -qx 2
  echo "box shown once, closed, process ended"

  start_probe data2 fail-start "the App Host did not become healthy"
  close_box 1
  echo "failed start ended with 1 after the box"

  # A fatal signal on a thread of its own: the box still comes, and the
  # process ends by SIGABRT only once it is closed.
  start_probe data3 abort-unnamed
  close_box 134
  echo "crash on a thread ended by SIGABRT after the box"

  start_probe data4 fail-start "the App Host did not become healthy"
  kill -KILL $pid
  wait $pid 2>/dev/null || true
  for _ in $(seq 50); do
    pgrep -f "$WORK/tavrel-error-box" >/dev/null || break
    sleep 0.1
  done
  if pgrep -f "$WORK/tavrel-error-box" >/dev/null; then
    echo "the box outlived its killed process" >&2; exit 1
  fi
  echo "box ended with its killed process"
'
