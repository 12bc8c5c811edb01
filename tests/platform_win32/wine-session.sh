#!/usr/bin/env bash
# The Wine session of the Windows tests.
#   wine-session.sh start   makes the private prefix when it is missing and
#                           starts its wineserver, detached from the caller
#   wine-session.sh stop    ends that wineserver
set -euo pipefail
: "${WINEPREFIX:=${TAVREL_WINEPREFIX:?TAVREL_WINEPREFIX names the prefix}}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# File names that are not ASCII reach the Linux side only under a UTF-8 locale,
# which a bare environment does not give.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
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
    # A prefix made in a bare environment (no USER, no LANG) can name a
    # temporary folder that it never made; the programs under test expect
    # the system's temporary folder to exist, as it does on Windows.
    for variable in TEMP TMP; do
      folder=$(wine cmd /c echo "%$variable%" </dev/null 2>/dev/null | tr -d '\r')
      [ -n "$folder" ] || continue
      unix=$(winepath -u "$folder" </dev/null 2>/dev/null) || continue
      [ -n "$unix" ] && mkdir -p "$unix"
    done
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-session.sh start|stop" >&2
    exit 2
    ;;
esac
