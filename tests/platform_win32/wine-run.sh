#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix, quietly,
# without downloading Mono or Gecko.
set -euo pipefail
: "${WINEPREFIX:=${TAVREL_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# File names that are not ASCII reach the Linux side only under a UTF-8 locale,
# which a bare environment does not give.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
exec wine "$@"
