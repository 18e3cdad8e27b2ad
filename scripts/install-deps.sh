#!/usr/bin/env bash
# Installs every Debian package the build, the drive and the tests need.
# Idempotent; run as root (or through sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  nlohmann-json3-dev libfmt-dev libasio-dev libsqlite3-dev zlib1g-dev libssl-dev
  libfuse3-dev fuse3 libsecret-1-dev libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  netcat-openbsd procps psmisc fio python3 sqlite3
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
