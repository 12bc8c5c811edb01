#!/usr/bin/env bash
# Runs a command inside a private desktop: its own Xvfb display, openbox,
# a private session bus with a notification daemon, and (with --tray) a tray host.
# Everything it starts ends with it.
#   gui-session.sh [--tray] [--no-wm] -- command args...
set -euo pipefail

tray=0 wm=1
while [ $# -gt 0 ]; do
  case "$1" in
    --tray) tray=1; shift ;;
    --no-wm) wm=0; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: gui-session.sh [--tray] [--no-wm] -- command..." >&2; exit 2; }

if [ -z "${TAVREL_IN_GUI_SESSION:-}" ]; then
  export TAVREL_IN_GUI_SESSION=1
  exec dbus-run-session -- "$0" $([ $tray = 1 ] && echo --tray) $([ $wm = 0 ] && echo --no-wm) -- "$@"
fi

runtime=$(mktemp -d /tmp/tavrel-gui.XXXXXX)
chmod 700 "$runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$runtime"
}
trap cleanup EXIT

exec 3>"$runtime/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
# Every wait here is bounded by the clock, not by a count of rounds: on a
# loaded machine each round (a program started to ask the display) can take
# far longer than its pause.
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}
wait_until 60 test -s "$runtime/display" || true
exec 3>&-
display=$(head -n1 "$runtime/display")
[ -n "$display" ] || { echo "gui-session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
export XDG_RUNTIME_DIR="$runtime"
export QTWEBENGINE_DISABLE_SANDBOX=1
export QT_QPA_PLATFORM=xcb
# Services the session bus starts on demand (the accessibility bus among
# them) must use this display and this private runtime folder, not the
# user's shared ones.
if command -v dbus-update-activation-environment >/dev/null 2>&1; then
  dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR >/dev/null 2>&1 || true
fi

dunst >/dev/null 2>&1 &
pids+=($!)
# A program started before the window manager has the display gets no
# managed window (no close, no minimise), so wait until the manager names
# its check window. xprop exits with 0 whether or not the property is there.
wm_ready() { [[ $(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) == *'window id #'* ]]; }
panel_shown() { xdotool search --onlyvisible --name '^panel$' >/dev/null 2>&1; }
# True once READY holds or the program PID has ended.
settled() { "$2" || ! kill -0 "$1" 2>/dev/null; }
# Starts a program until READY holds, three tries of LIMIT seconds each: on a
# loaded machine a program now and then ends during its start.
start_until() {
  local limit=$1 ready=$2; shift 2
  local _
  for _ in 1 2 3; do
    "$@" >/dev/null 2>&1 &
    local started=$!
    wait_until "$limit" settled "$started" "$ready" || true
    if "$ready"; then pids+=($started); return 0; fi
    kill $started 2>/dev/null || true
    wait $started 2>/dev/null || true
  done
  return 1
}
if [ $wm = 1 ]; then
  start_until 60 wm_ready openbox || { echo "gui-session: the window manager did not start" >&2; exit 1; }
fi
# The tray host comes after the window manager, and its panel must show, so
# that a program started next finds a system tray.
if [ $tray = 1 ]; then
  start_until 20 panel_shown trayer --edge top --align right --widthtype pixel --width 120 --height 24 \
    || { echo "gui-session: the tray host did not start" >&2; exit 1; }
fi

"$@"
