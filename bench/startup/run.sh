#!/usr/bin/env bash
# Start-up benchmark: the demo launcher against the demo bucket versus a bare WebKitGTK window,
# and the launcher's memory at idle and after an install. Writes bench/startup/results.md.
#   bash bench/startup/run.sh [--runs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null
for preset in demo demo-automation; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
bash scripts/demo/app/build.sh build/demo/demo-app
mkdir -p build/bench-startup-bin
bare=build/bench-startup-bin/bare_window
if [ ! -x "$bare" ] || [ bench/startup/bare_window.c -nt "$bare" ]; then
  # shellcheck disable=SC2046 # pkg-config prints several flags
  cc -O2 -Wall -Wextra -o "$bare" bench/startup/bare_window.c $(pkg-config --cflags --libs gtk4 webkitgtk-6.0)
fi
node --openssl-legacy-provider bench/startup/run.mjs --bare "$bare" "$@"
