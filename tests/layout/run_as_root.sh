#!/usr/bin/env bash
# The README's run command as root: the start script turns the web view's
# sandbox off and says so in one line, and the window comes up; the shell
# started as root with the sandbox on ends with a start-failure report that
# names the cause and the way out.
#   run_as_root.sh SOURCE_ROOT BUILD_DIR   (inside tests/support/gui-session.sh)
set -uo pipefail
root=$1
build=$2
if [ "$(id -u)" != 0 ]; then echo "not root: nothing to test"; exit 0; fi
work=$(mktemp -d)
trap 'kill -KILL "${shell_pid:-0}" 2>/dev/null; rm -rf "$work"' EXIT
# A port of the test's own: tests beside this one start shells too, and two
# shells that both choose the default port race for it.
pin_free_port() {
  mkdir -p "$1"
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print("{\"port\": %d}" % s.getsockname()[1])' >"$1/shell-prefs.json"
}
fail() { echo "FAIL: $*" >&2; exit 1; }
unset QTWEBENGINE_DISABLE_SANDBOX
export TAVREL_NO_DIALOG=1

# Polls (bounded) until the shell's window is visible or the shell is gone.
wait_window() {
  for _ in $(seq 600); do
    xdotool search --onlyvisible --pid "$1" --name '^Tavrel$' >/dev/null 2>&1 && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# 1. The start script as root, sandbox setting not given.
export TAVREL_DESKTOP_DATA_DIR="$work/data-script"
pin_free_port "$TAVREL_DESKTOP_DATA_DIR"
bash "$root/scripts/start-installed.sh" "$build" "$work/layout" 2>"$work/script.err" &
shell_pid=$!
wait_window "$shell_pid" || fail "no window from the start script: $(cat "$work/script.err")"
lines=$(grep -c '^run: running as root, so the web view runs without its sandbox (QTWEBENGINE_DISABLE_SANDBOX=1)$' "$work/script.err")
[ "$lines" = 1 ] || fail "expected the sandbox line once, got $lines"
kill -TERM "$shell_pid"
wait "$shell_pid"; code=$?
[ "$code" = 0 ] || fail "the shell started by the script ended with $code"

# 2. The shell itself as root with the sandbox on.
export TAVREL_DESKTOP_DATA_DIR="$work/data-direct"
pin_free_port "$TAVREL_DESKTOP_DATA_DIR"
timeout 120 "$work/layout/tavrel-desktop" 2>"$work/direct.err"; code=$?
[ "$code" = 1 ] || fail "the shell with the sandbox on ended with $code, not 1: $(cat "$work/direct.err")"
crash=$(cat "$work/data-direct/logs/desktop-crash-"*.log 2>/dev/null)
echo "$crash" | grep -q '^What:     the Tavrel window could not be opened: the web view cannot run as root with its sandbox on; start Tavrel as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to run it as root without the sandbox$' \
  || fail "no crash file naming the cause: $crash"
# It fails the same way at every such start: the advice is the way out, not another try.
echo "$crash" | grep -q '^Meaning:  Tavrel cannot show its window when it runs as root (the administrator) with the web view.s sandbox on' \
  || fail "the crash file does not give the way out: $crash"
if echo "$crash" | grep -q 'Starting it again may work'; then fail "the crash file says a new start may work: $crash"; fi
grep -q 'START FAILED: the Tavrel window could not be opened: the web view cannot run as root' "$work/data-direct/logs/"desktop-2*.log \
  || fail "no start-failure line in the log"
echo "ok"
