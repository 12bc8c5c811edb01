#!/usr/bin/env bash
# Start-up benchmark of the whole shell against small baselines measured in
# the same run, round by round side by side. Every figure is a median over the
# rounds, given with its ratio.
#   bench/startup/startup.sh [BUILD_DIR] [ROUNDS]
#
# - exec to page loaded: the page's load event calls back to the App Host,
#   which marks the time for every program alike. The shell against
#   - the limit, baseline_page: a bare web-view window loading the same page
#     from an App Host that already runs and is healthy (nothing to start,
#     nothing to wait for);
#   - the same-rules baseline, baseline_webengine: it starts the same App
#     Host, probes its health as the shell does, then opens the same window.
# - PSS of the whole process tree once the page is loaded: the shell against
#   the same-rules baseline (both trees hold the App Host).
# - exec to App Host spawned (a node wrapper marks it), against the exec to
#   exit of baseline_widgets, a bare Qt Widgets program, and of the same
#   program linked with Qt WebEngine (baseline_widgets_webengine): what the
#   spawn would cost if the window toolkit's libraries came first.
# - the health wait's share of the shell's start: App Host spawn to first
#   healthy answer, over exec to page loaded.
# - a second start that hands over to the running copy, exec to exit.
# - how soon shutdown_host notices the App Host's exit (host_stop_bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}

if [ -z "${TAVREL_IN_GUI_SESSION:-}" ]; then
  exec "$root/tests/support/gui-session.sh" -- "$0" "$build" "$rounds"
fi

node=$(command -v node)
work=$(mktemp -d /tmp/tavrel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

layout="$work/installed"
mkdir -p "$layout/host/server" "$layout/host/dist" "$layout/node/bin"
cp "$build/src/main/tavrel-desktop" "$build/src/main/tavrel-window.so" "$build/src/main/tavrel-error-box" \
   "$build/src/main/tavrel-keeper" "$layout/"
echo "import \"$here/apphost.mjs\";" > "$layout/host/server/index.mjs"
ln -s "$here/node-wrapper.sh" "$layout/node/bin/node"
export TAVREL_BENCH_NODE="$node" TAVREL_NO_DIALOG=1

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { local t=$EPOCHREALTIME; echo "${t/./}" | cut -c1-13; }
usec_to_ms() { echo "${1:0:13}"; }

descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do descendants "$child"; done
}

tree_pss_kb() {
  local total=0 pid kb
  for pid in $(descendants "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

kill_tree() {
  local pids
  pids=$(descendants "$1")
  kill -KILL $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

wait_mark() {
  for _ in $(seq 3000); do
    [ -s "$1" ] && return 0
    sleep 0.01
  done
  echo "bench: no mark $1" >&2
  return 1
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

: > "$work/shell-loaded" ; : > "$work/base-loaded" ; : > "$work/shell-pss" ; : > "$work/base-pss"
: > "$work/shell-spawned" ; : > "$work/widgets" ; : > "$work/widgets-webengine" ; : > "$work/health-share"

wait_healthy() {
  python3 - "$1" <<'PY'
import sys, time, urllib.request
for _ in range(3000):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/api/health", timeout=1) as r:
            if r.status == 200: sys.exit(0)
    except Exception:
        time.sleep(0.01)
sys.exit(1)
PY
}

: > "$work/limit-loaded" ; : > "$work/limit-pss"

for round in $(seq "$rounds"); do
  # The shell, from its installed layout.
  out="$work/out-shell-$round"; data="$work/data-$round"; mkdir -p "$out" "$data"
  port=$(free_port)
  echo "{\"port\": $port}" > "$data/shell-prefs.json"
  t0=$(now_ms)
  TAVREL_BENCH_OUT="$out" TAVREL_DESKTOP_DATA_DIR="$data" "$layout/tavrel-desktop" >/dev/null 2>&1 &
  pid=$!
  wait_mark "$out/loaded"
  loaded=$(cat "$out/loaded")
  sleep 1
  tree_pss_kb "$pid" >> "$work/shell-pss"
  spawned=$(usec_to_ms "$(cat "$out/spawned")")
  healthy=$(cat "$out/healthy")
  echo $((loaded - t0)) >> "$work/shell-loaded"
  echo $((spawned - t0)) >> "$work/shell-spawned"
  awk -v h=$((healthy - spawned)) -v l=$((loaded - t0)) 'BEGIN {printf "%.3f\n", h / l}' >> "$work/health-share"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true

  # The minimal Qt WebEngine program with the same App Host.
  out="$work/out-base-$round"; mkdir -p "$out"
  port=$(free_port)
  t0=$(now_ms)
  TAVREL_BENCH_OUT="$out" "$build/bench/startup/baseline_webengine" "$node" "$here/apphost.mjs" "$port" >/dev/null 2>&1 &
  pid=$!
  wait_mark "$out/loaded"
  loaded=$(cat "$out/loaded")
  sleep 1
  tree_pss_kb "$pid" >> "$work/base-pss"
  echo $((loaded - t0)) >> "$work/base-loaded"
  kill_tree "$pid"

  # The limit: a bare web-view window on the page of an App Host that
  # already runs and answers.
  out="$work/out-limit-$round"; mkdir -p "$out"
  port=$(free_port)
  TAVREL_BENCH_OUT="$out" TAVREL_PORT=$port "$node" "$here/apphost.mjs" >/dev/null 2>&1 &
  server=$!
  wait_healthy "$port"
  t0=$(now_ms)
  "$build/bench/startup/baseline_page" "http://127.0.0.1:$port" >/dev/null 2>&1 &
  pid=$!
  wait_mark "$out/loaded"
  loaded=$(cat "$out/loaded")
  sleep 1
  tree_pss_kb "$pid" >> "$work/limit-pss"
  echo $((loaded - t0)) >> "$work/limit-loaded"
  kill_tree "$pid"
  kill "$server"; wait "$server" 2>/dev/null || true

  # A bare Qt Widgets program that creates its application and quits.
  t0=$(now_ms)
  "$build/bench/startup/baseline_widgets" >/dev/null 2>&1
  echo $(($(now_ms) - t0)) >> "$work/widgets"

  # The same, linked with Qt WebEngine.
  t0=$(now_ms)
  "$build/bench/startup/baseline_widgets_webengine" >/dev/null 2>&1
  echo $(($(now_ms) - t0)) >> "$work/widgets-webengine"
done

# A second start that hands over to the running copy: exec to exit.
: > "$work/handover"
out="$work/out-first"; data="$work/data-first"; mkdir -p "$out" "$data"
echo "{\"port\": $(free_port)}" > "$data/shell-prefs.json"
TAVREL_BENCH_OUT="$out" TAVREL_DESKTOP_DATA_DIR="$data" "$layout/tavrel-desktop" >/dev/null 2>&1 &
pid=$!
wait_mark "$out/loaded"
for round in $(seq "$rounds"); do
  t0=$(now_ms)
  TAVREL_BENCH_OUT="$out" TAVREL_DESKTOP_DATA_DIR="$data" "$layout/tavrel-desktop" >/dev/null 2>&1 || true
  echo $(($(now_ms) - t0)) >> "$work/handover"
done
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true

shell_loaded=$(median < "$work/shell-loaded"); base_loaded=$(median < "$work/base-loaded")
limit_loaded=$(median < "$work/limit-loaded")
shell_pss=$(median < "$work/shell-pss"); base_pss=$(median < "$work/base-pss"); limit_pss=$(median < "$work/limit-pss")
shell_spawned=$(median < "$work/shell-spawned"); widgets=$(median < "$work/widgets")
widgets_webengine=$(median < "$work/widgets-webengine")
share=$(median < "$work/health-share"); handover=$(median < "$work/handover")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "rounds: $rounds, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "exec to page loaded: shell $shell_loaded ms"
echo "  against the limit (bare web view, page already served): $limit_loaded ms, ratio $(ratio "$shell_loaded" "$limit_loaded") (target <= 1.05 on a quiet machine)"
echo "  against the same-rules baseline: $base_loaded ms, ratio $(ratio "$shell_loaded" "$base_loaded") (target <= 1.00)"
echo "PSS of the process tree: shell $shell_pss kB, same-rules baseline $base_pss kB, ratio $(ratio "$shell_pss" "$base_pss") (target <= 1.00); the limit's window alone $limit_pss kB"
echo "exec to App Host spawned: shell $shell_spawned ms (target <= 30 ms)"
echo "  a bare Qt Widgets program's start and quit: $widgets ms, ratio $(ratio "$shell_spawned" "$widgets"); the same linked with Qt WebEngine: $widgets_webengine ms, ratio $(ratio "$shell_spawned" "$widgets_webengine")"
echo "health wait share of exec to page loaded: $share"
echo "a second start that hands over, exec to exit: $handover ms; a bare Qt Widgets program's start and quit: $widgets ms, ratio $(ratio "$handover" "$widgets")"

mkdir -p "$work/stop"
"$build/bench/startup/host_stop_bench" "$node" "$here/apphost.mjs" "$work/stop" "$rounds"
