#!/usr/bin/env bash
# Builds the launcher with its tests and runs every suite: the front end's, the short fuzz runs,
# then all C++ suites through CTest (unit, command runner against real peers, the real window).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"

echo "== front end"
(cd ui && npm test --silent)

if [ -f scripts/fuzz-short.sh ]; then
  echo "== short fuzz runs"
  bash scripts/fuzz-short.sh
fi

echo "== C++ suites"
ctest --preset debug -j "$jobs" --timeout 600
