#!/usr/bin/env bash
# Installs every Debian and npm package the launcher, its tests and its demo need on a fresh
# Debian 12 machine. Safe to run again: it installs only what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

debs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang clang-16 libclang-rt-16-dev
  libgtk-4-dev libwebkitgtk-6.0-dev webkit2gtk-driver
  libcurl4-openssl-dev libssl-dev libsecret-1-dev uuid-dev
  nlohmann-json3-dev libpugixml-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus dbus-x11 gnome-keyring at-spi2-core
  fonts-noto-cjk fonts-dejavu-core
  openssl curl imagemagick
  xdotool x11-utils
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
# The machine may bring its own Node.js; Debian's is taken only when there is none.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || debs+=(nodejs npm)
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# Front end, test and demo peers (s3rver, WebDriver client) come from npm.
for dir in "$root/ui" "$root/tests/support" "$root/tests/e2e" "$root/scripts/demo"; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
echo "setup: done"
