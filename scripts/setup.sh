#!/usr/bin/env bash
# Installs every Debian and npm package the launcher, its tests and its demo need on a fresh
# Debian 12 machine. Safe to run again, and quick when nothing is missing (scripts/test.sh and
# scripts/demo.sh run it every time): one dpkg query, and npm ci only in a folder whose
# node_modules were not installed from its current lock file.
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
  awscli rclone
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "setup: run as root, or install sudo" >&2; exit 1; }
  sudo_cmd=(sudo)
fi

# The machine may bring its own Node.js; Debian's is taken only when there is none (its npm also
# installs the project's own Node.js below when Debian's is too old).
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || debs+=(nodejs npm)

declare -A installed=()
while read -r name state; do
  [ "$state" = ii ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${debs[@]}" 2>/dev/null || true)
missing=()
for p in "${debs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# npm ci in dir, unless its node_modules were installed from its current lock file: a stamp in
# node_modules records the lock file that it was installed from.
npm_ci_once() {
  local dir=$1 stamp wanted
  stamp="$dir/node_modules/.setup-lock.sha256"
  wanted=$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    echo "setup: npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$wanted" >"$stamp"
  fi
}

# Whether `node` on PATH is one that the front end's build tools (Vite) declare they run on:
# ^20.19.0 || ^22.12.0 || >=24.0.0.
node_fits() {
  local version major minor
  version=$(node --version 2>/dev/null) || return 1
  IFS=. read -r major minor _ <<<"${version#v}"
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; } || { [ "$major" -eq 22 ] && [ "$minor" -ge 12 ]; } ||
    [ "$major" -ge 24 ]
}

# Debian 12's Node.js (18) is too old for them. Then a pinned Node.js comes from npm into
# scripts/node/node_modules (git ignores it; npm ci checks it against the lock's integrity) and goes
# first on PATH here and, through scripts/node-path.sh, in the scripts that run after this one. The
# machine's own Node.js stays as it is.
source "$root/scripts/node-path.sh"
if ! node_fits; then
  echo "setup: Node.js $(node --version 2>/dev/null || echo '(none)') does not fit the front end's build tools;" \
    "installing the project's own into scripts/node"
  npm_ci_once "$root/scripts/node"
  source "$root/scripts/node-path.sh"
  node_fits || { echo "setup: the project's own Node.js in scripts/node does not run" >&2; exit 1; }
fi

# Front end, test and demo peers (s3rver, WebDriver client) come from npm.
for dir in "$root/ui" "$root/tests/support" "$root/tests/e2e" "$root/scripts/demo"; do
  [ -f "$dir/package-lock.json" ] && npm_ci_once "$dir"
done
echo "setup: done"
