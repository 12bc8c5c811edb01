#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's private prefix, quietly,
# without downloading Mono or Gecko.
set -euo pipefail
: "${WINEPREFIX:=${TAVREL_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
