#!/usr/bin/env bash
# Installs every Debian package that the build, the app and the tests need.
# Idempotent: a machine that has them all asks apt nothing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-webengine-dev
  libcurl4-openssl-dev libsodium-dev libbrotli-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests: a real display, window manager, tray host, notification daemon
  xvfb openbox wmctrl xdotool x11-utils imagemagick dbus dbus-x11 dunst trayer
  # tests: reading the tray menu through the accessibility bus
  at-spi2-core libglib2.0-bin
  minisign openssl procps
  # fonts for every language of the tray menu: DejaVu for the Latin,
  # Cyrillic and Hebrew ones, Noto CJK for Chinese, Japanese and Korean
  fonts-dejavu-core fonts-noto-cjk
  # the Windows platform layer: cross compiler, GoogleTest sources, Wine
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64
  # what Wine's display driver and its dialogs load at run time (recommended, not required, by Debian)
  fonts-wine libxrender1 libxi6 libxrandr2 libxcursor1 libxcomposite1 libxfixes3 libxinerama1
  # fuzz targets (libFuzzer with clang)
  clang libclang-rt-14-dev
)

# The App Host and control component need programs, not particular packages:
# a machine whose node or python3 came from elsewhere keeps them.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
command -v python3 >/dev/null 2>&1 || packages+=(python3)

# One query for all of them: a machine that has everything is done in a
# moment. Names dpkg does not know are left out of its answer, so they count
# as missing.
declare -A installed=()
while IFS=' ' read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
