#!/usr/bin/env bash
# Builds the shell and starts it from an installed layout: the executable
# beside host/, with node/bin/node and control/python/bin/python3 pointing
# at this machine's Node and Python.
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

node=$(command -v node) || { echo "run: node is not installed" >&2; exit 1; }
python=$(command -v python3) || { echo "run: python3 is not installed" >&2; exit 1; }

layout="$build/installed"
rm -rf "$layout"
mkdir -p "$layout/node/bin" "$layout/control/python/bin"
# A copy, not a link: the shell finds its resources beside the file it runs from.
cp "$build/src/main/tavrel-desktop" "$build/src/main/tavrel-error-box" "$layout/"
ln -s "$root/host" "$layout/host"
ln -s "$node" "$layout/node/bin/node"
ln -s "$python" "$layout/control/python/bin/python3"
if [ -d "$root/control" ]; then
  for entry in "$root/control"/*; do
    [ "$(basename "$entry")" = python ] && continue
    ln -s "$entry" "$layout/control/$(basename "$entry")"
  done
fi

exec "$layout/tavrel-desktop" "$@"
