#!/usr/bin/env bash
# Lays out an installed copy of a build and starts the shell from it: the
# executable beside host/, with node/bin/node and control/python/bin/python3
# pointing at this machine's Node and Python. LAYOUT_DIR is a link to the
# newest copy; a copy that is running is left as it is.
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

# The layout is a link to a copy in LAYOUT_DIR-copies/, and a new build gets
# a new copy beside the others before the link is switched to it: a copy that
# is running keeps every file it was started from (its executable, the
# programs it starts, its links), so a running copy is never pulled from
# under itself, and this start hands over to it as any second start does.
copies="$layout-copies"
mkdir -p "$copies"
# One start at a time lays out and tidies up; the lock is let go before the
# shell starts, so it never outlives this script.
exec 9>>"$copies/.lock"
flock 9

# What the copy holds: each name and what it must be, a file of the build
# ("file:") or a link ("link:").
entries=(
  "tavrel-desktop=file:$build/src/main/tavrel-desktop"
  "tavrel-window.so=file:$build/src/main/tavrel-window.so"
  "tavrel-error-box=file:$build/src/main/tavrel-error-box"
  "tavrel-keeper=file:$build/src/main/tavrel-keeper"
  "host=link:$root/host"
  "node/bin/node=link:$node"
  "control/python/bin/python3=link:$python"
)
if [ -d "$root/control" ]; then
  for entry in "$root/control"/*; do
    [ "$(basename "$entry")" = python ] && continue
    entries+=("control/$(basename "$entry")=link:$entry")
  done
fi

# Whether the copy in $1 holds exactly the entries.
copy_matches() {
  local e name what
  for e in "${entries[@]}"; do
    name=${e%%=*} what=${e#*=}
    case $what in
      file:*) [ -f "$1/$name" ] && [ ! -L "$1/$name" ] && cmp -s "${what#file:}" "$1/$name" || return 1 ;;
      link:*) [ -L "$1/$name" ] && [ "$(readlink "$1/$name")" = "${what#link:}" ] || return 1 ;;
    esac
  done
  # Nothing more either (a control entry that has gone from the source tree).
  [ "$(cd "$1" && find . -mindepth 1 \( -type f -o -type l \) | wc -l)" = "${#entries[@]}" ]
}

current=
if [ -L "$layout" ] && [ -d "$layout" ]; then current=$(cd "$layout" && pwd -P); fi
if [ -z "$current" ] || ! copy_matches "$current"; then
  name=$(date -u +%Y%m%d-%H%M%S)-$$
  fresh="$copies/$name"
  mkdir "$fresh"
  for e in "${entries[@]}"; do
    entry_name=${e%%=*} what=${e#*=}
    mkdir -p "$(dirname "$fresh/$entry_name")"
    case $what in
      # A copy, not a link: the shell finds its resources beside the file it runs from.
      file:*) cp "${what#file:}" "$fresh/$entry_name" ;;
      link:*) ln -s "${what#link:}" "$fresh/$entry_name" ;;
    esac
  done
  # A layout of an earlier kind (a folder in place of the link) joins the
  # copies under a name of its own; renaming keeps its files.
  if [ -e "$layout" ] && [ ! -L "$layout" ]; then mv -T "$layout" "$copies/earlier-$name"; fi
  # The switch is one rename of a link over the old one.
  ln -sfn "$(basename "$copies")/$name" "$layout.switch-$$"
  mv -Tf "$layout.switch-$$" "$layout"
  current=$(cd "$fresh" && pwd -P)
fi

# Copies no running program was started from go. A program's executable
# names its copy. Only programs this user may look at are seen (all of them
# as root): the copies are in this user's build folder, for this user to run.
running=$(find /proc/[0-9]*/exe -maxdepth 0 -printf '%l\n' 2>/dev/null || true)
for copy in "$copies"/*/; do
  [ -d "$copy" ] || continue
  copy=$(cd "$copy" && pwd -P)
  [ "$copy" = "$current" ] && continue
  grep -qF -- "$copy/" <<<"$running" || rm -rf -- "$copy"
done
exec 9>&-

# The web view refuses to run as root with its sandbox on.
if [ "$(id -u)" = 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  echo "run: running as root, so the web view runs without its sandbox (QTWEBENGINE_DISABLE_SANDBOX=1)" >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$layout/tavrel-desktop" "$@"
