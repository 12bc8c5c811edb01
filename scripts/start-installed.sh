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

# The Python program itself, not a version manager's shim in front of it
# (a shim decides by the name it is called with, and the link is called
# python3): prints the version and the real program.
python_facts() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2]); print(sys.executable)' 2>/dev/null
}

# A Python 3.12 on the PATH or in a per-user version manager's folder.
find_python312() {
  local candidates=() c facts
  c=$(command -v python3.12 2>/dev/null) && candidates+=("$c")
  local home=${HOME:-}
  for c in "${PYENV_ROOT:-$home/.pyenv}"/versions/3.12*/bin/python3.12 \
           "${ASDF_DATA_DIR:-$home/.asdf}"/installs/python/3.12*/bin/python3.12 \
           "$home"/.local/share/mise/installs/python/3.12*/bin/python3.12 \
           "$home"/.local/share/uv/python/cpython-3.12*/bin/python3.12; do
    [ -x "$c" ] && candidates+=("$c")
  done
  for c in "${candidates[@]}"; do
    facts=$(python_facts "$c") || continue
    if [ "$(sed -n 1p <<<"$facts")" = 3.12 ]; then
      sed -n 2p <<<"$facts"
      return 0
    fi
  done
  return 1
}

if ! python=$(find_python312); then
  fallback=$(command -v python3) || { echo "run: python3 is not installed" >&2; exit 1; }
  facts=$(python_facts "$fallback") || { echo "run: $fallback does not run" >&2; exit 1; }
  python=$(sed -n 2p <<<"$facts")
  echo "run: no Python 3.12 found; the control component runs on this machine's python3 ($(sed -n 1p <<<"$facts")," \
       "$python), so --self-test reports control-runs-on-bundled-python as failed" >&2
fi

rm -rf "$layout"
mkdir -p "$layout/node/bin" "$layout/control/python/bin"
# A copy, not a link: the shell finds its resources beside the file it runs from.
cp "$build/src/main/tavrel-desktop" "$build/src/main/tavrel-error-box" "$build/src/main/tavrel-keeper" "$layout/"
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
