#!/usr/bin/env bash
# Window benchmark: what the user sees of an install in the real window (see bench/README.md).
# Builds the release-test preset (optimised, with the automation mode and the loopback settings)
# and measures it; pass --launcher NAME=PATH (repeatable) to compare other builds side by side.
#   bash bench/window/run.sh [--rounds N] [--launcher NAME=PATH ...] [--out FILE]
# It serves the end-to-end ports, so it waits for the end-to-end lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null
args=("$@")
if ! printf '%s\n' "${args[@]}" | grep -q -- '--launcher'; then
  cmake --preset release-test >/dev/null
  cmake --build --preset release-test --target vorlenix-launcher
  args+=(--launcher "release-test=build/release-test/src/vorlenix-launcher")
fi
exec flock /tmp/vorlenix-e2e.lock node bench/window/run.mjs "${args[@]}"
