#!/usr/bin/env bash
# The README's run command started again while a copy runs: the running copy
# keeps every file it was started from, with the same build and with a new
# one, and the new start hands over to it; copies nobody runs any more are
# tidied away by a later start.
#   start_again.sh SOURCE_ROOT BUILD_DIR   (inside tests/support/gui-session.sh)
set -uo pipefail
root=$1
build=$2
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
# A port of the test's own: tests beside this one start shells too, and two
# shells that both choose the default port race for it.
pin_free_port() {
  mkdir -p "$1"
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print("{\"port\": %d}" % s.getsockname()[1])' >"$1/shell-prefs.json"
}
fail() { echo "FAIL: $*" >&2; exit 1; }
export TAVREL_NO_DIALOG=1
export TAVREL_DESKTOP_DATA_DIR="$work/data"
pin_free_port "$TAVREL_DESKTOP_DATA_DIR"
layout="$work/layout"

# Polls (bounded by the clock) until the shell's window is visible or the shell is gone.
wait_window() {
  local end=$((SECONDS + 120))
  while ((SECONDS < end)); do
    xdotool search --onlyvisible --pid "$1" --name '^Tavrel$' >/dev/null 2>&1 && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Every file of the copy the running shell was started from is still there.
check_files_kept() {
  local exe
  exe=$(readlink "/proc/$1/exe") || fail "the running copy has gone"
  case $exe in *" (deleted)") fail "the running copy's executable was removed: $exe" ;; esac
  local copy
  copy=$(dirname "$exe")
  for f in tavrel-desktop tavrel-window.so tavrel-error-box tavrel-keeper host node/bin/node control/python/bin/python3; do
    [ -e "$copy/$f" ] || fail "the running copy's $f was removed ($copy)"
  done
}

# A second start: it hands over to the running copy and ends with 0.
start_again() {
  local code
  timeout 120 bash "$root/scripts/start-installed.sh" "$1" "$layout" >"$work/again.out" 2>"$work/again.err"
  code=$?
  [ "$code" = 0 ] || fail "the second start ended with $code: $(cat "$work/again.err")"
}

# 1. The first start.
bash "$root/scripts/start-installed.sh" "$build" "$layout" 2>"$work/first.err" &
first=$!
pids+=("$first")
wait_window "$first" || fail "no window from the first start: $(cat "$work/first.err")"
first_exe=$(readlink "/proc/$first/exe")

# 2. Started again with the same build: the same copy, nothing removed.
start_again "$build"
kill -0 "$first" 2>/dev/null || fail "the running copy ended"
check_files_kept "$first"
[ "$(readlink "/proc/$first/exe")" = "$first_exe" ] || fail "the running copy moved"
[ "$(readlink -f "$layout/tavrel-desktop")" = "$first_exe" ] || fail "the same build was laid out anew"

# 3. Started again with a new build: laid out beside, the layout switched,
# the running copy untouched.
newer="$work/newer-build"
mkdir -p "$newer/src/main"
cp "$build/src/main/tavrel-desktop" "$build/src/main/tavrel-window.so" "$build/src/main/tavrel-error-box" \
   "$build/src/main/tavrel-keeper" "$newer/src/main/"
# Another executable that runs as the same one: a byte past the program's end.
printf '\n' >>"$newer/src/main/tavrel-desktop"
start_again "$newer"
kill -0 "$first" 2>/dev/null || fail "the running copy ended"
check_files_kept "$first"
[ "$(readlink "/proc/$first/exe")" = "$first_exe" ] || fail "the running copy moved"
switched=$(readlink -f "$layout/tavrel-desktop")
[ "$switched" != "$first_exe" ] || fail "the new build was not laid out"
cmp -s "$switched" "$newer/src/main/tavrel-desktop" || fail "the layout does not hold the new build"
xdotool search --onlyvisible --pid "$first" --name '^Tavrel$' >/dev/null 2>&1 || fail "the running copy's window went"

# 4. Once the first copy has ended, the next start runs the new copy and
# tidies the old one away.
kill -TERM "$first"
wait "$first"
code=$?
[ "$code" = 0 ] || fail "the first copy ended with $code"
bash "$root/scripts/start-installed.sh" "$newer" "$layout" 2>"$work/third.err" &
third=$!
pids+=("$third")
wait_window "$third" || fail "no window from the start after the end: $(cat "$work/third.err")"
[ "$(readlink "/proc/$third/exe")" = "$switched" ] || fail "the start did not run the new copy"
[ ! -e "$first_exe" ] || fail "the copy nobody runs was kept: $(dirname "$first_exe")"
kill -TERM "$third"
wait "$third"
echo "ok"
