#!/usr/bin/env bash
# Installs what building (and, with --tests, testing) the shell needs on
# Debian 12. Runs apt-get as root, through sudo when not root already.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libasound2-dev libmpg123-dev libpng-dev
  libbrotli-dev brotli nlohmann-json3-dev
  libayatana-appindicator3-1 libayatana-appindicator3-dev
  php-cli python3
)
test_packages=(
  googletest libgtest-dev
  xvfb xauth x11-utils xdotool python3-xlib
  dbus-daemon libglib2.0-bin python3-gi python3-dbusmock gir1.2-glib-2.0
  desktop-file-utils appstream lintian rpm rpmlint debugedit elfutils openssl sox lame librsvg2-bin librsvg2-common hicolor-icon-theme
  openbox xfce4-panel xfconf
  clang libclang-rt-14-dev valgrind
  dunst bubblewrap weston
  dbus-bin gnome-shell gjs dconf-service
  gvfs cpio gdb at-spi2-core
)

packages=("${build_packages[@]}")
if [[ "${1:-}" == "--tests" ]]; then
  packages+=("${test_packages[@]}")
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  "${as_root[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
