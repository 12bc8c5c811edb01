#!/usr/bin/env bash
# The Wine session of the Windows tests.
#   wine-session.sh start   makes the private prefix when it is missing and
#                           starts its wineserver, detached from the caller
#   wine-session.sh stop    ends that wineserver
set -euo pipefail
: "${WINEPREFIX:=${TAVREL_WINEPREFIX:?TAVREL_WINEPREFIX names the prefix}}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # The server and the session's helpers keep no pipe of the caller's
    # open, so the caller does not wait for them.
    # A server still running (from an interrupted run) is simply used.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    if [ ! -f "$WINEPREFIX/.tavrel-ready" ]; then
      wine wineboot -i </dev/null >/dev/null 2>&1
      # Hidden and destroyed windows cost seconds each under a display
      # without a window manager unless Wine leaves them unmanaged.
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
      touch "$WINEPREFIX/.tavrel-ready"
    else
      wine wineboot </dev/null >/dev/null 2>&1
    fi
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-session.sh start|stop" >&2
    exit 2
    ;;
esac
