#!/usr/bin/env bash
# Cross-builds the Windows platform layer and the Qt-free core with MinGW-w64
# into build-win32/ (or $TAVREL_WIN32_BUILD_DIR) and runs their tests under
# Wine, on a private display for the message box and icon tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREL_WIN32_BUILD_DIR:-$root/build-win32}
# Release: no debug information, so less to compile and link.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
bash "$root/tests/support/gui-session.sh" --no-wm -- \
  ctest --output-on-failure -j "$(nproc)" --timeout 120
