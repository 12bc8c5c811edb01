#!/usr/bin/env bash
# Lays out an installed copy of a build and starts the shell from it: the
# executable beside host/, with node/bin/node and control/python/bin/python3
# pointing at this machine's Node and Python.
#   scripts/start-installed.sh BUILD_DIR LAYOUT_DIR [shell arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
layout=$2
shift 2

node=$(command -v node) || { echo "run: node is not installed" >&2; exit 1; }
python=$(command -v python3) || { echo "run: python3 is not installed" >&2; exit 1; }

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

# The web view refuses to run as root with its sandbox on.
if [ "$(id -u)" = 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  echo "run: running as root, so the web view runs without its sandbox (QTWEBENGINE_DISABLE_SANDBOX=1)" >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$layout/tavrel-desktop" "$@"
