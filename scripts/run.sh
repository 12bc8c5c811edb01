#!/usr/bin/env bash
# Builds the shell and starts it from an installed layout: the executable
# beside host/, with node/bin/node pointing at this machine's Node and
# control/python/bin/python3 at a Python 3.12 of this machine (else its
# python3). Run again while the app runs, it leaves the running copy's files
# alone and brings its window forward.
#   scripts/run.sh [shell arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREL_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

if [ ! -d "$root/host/dist" ]; then
  if command -v npm >/dev/null; then
    npm --prefix "$root/host" run build
  else
    (cd "$root/host" && node build.mjs)
  fi
fi

exec bash "$root/scripts/start-installed.sh" "$build" "$build/installed" "$@"
