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
# A loaded machine can take seconds to start the server; wait up to 20 s.
for _ in $(seq 400); do
  [ -s "$runtime/display" ] && break
  sleep 0.05
done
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

if [ $wm = 1 ]; then
  openbox >/dev/null 2>&1 &
  pids+=($!)
fi
dunst >/dev/null 2>&1 &
pids+=($!)
# Wait (up to 20 s) for the window manager to take the display.
for _ in $(seq 400); do
  xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 && break
  [ $wm = 0 ] && break
  sleep 0.05
done
# The tray host comes after the window manager, and its panel must show, so
# that a program started next finds a system tray. On a loaded machine the
# host now and then ends during its start: it is started again.
if [ $tray = 1 ]; then
  panel=
  for _ in 1 2 3; do
    trayer --edge top --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
    host=$!
    for _ in $(seq 200); do
      if xdotool search --onlyvisible --name '^panel$' >/dev/null 2>&1; then panel=1; break; fi
      kill -0 $host 2>/dev/null || break
      sleep 0.05
    done
    if [ -n "$panel" ]; then pids+=($host); break; fi
    kill $host 2>/dev/null || true
    wait $host 2>/dev/null || true
  done
  [ -n "$panel" ] || { echo "gui-session: the tray host did not start" >&2; exit 1; }
fi

"$@"
