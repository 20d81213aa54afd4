#!/usr/bin/env bash
# The download benchmark in one command: builds the bench programs (optimised) and runs every
# tool against s3rver and the bench's own object server in interleaved rounds; writes
# bench/results/download.md and download.json. See bench/README.md.
#   bash bench/run.sh [--rounds N]     a full run (3 rounds by default: about five minutes)
#   bash bench/run.sh --quick          CI smoke: builds in build/debug, tests the object server,
#                                      one round on tiny fixtures, every byte checked
#   bash bench/run.sh --versus-curls [--rounds N] [--baseline-bin DIR]
#                                      the launcher against four curls, quiet and under load
#                                      (bench/versus_curls.py)
# Needs the peers of scripts/setup.sh (s3rver, curl, rclone, aws-cli) and, for a full run,
# about 5 GiB of free disk under build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4  # the machine is shared with other builds
targets=(download-bench durable-bench hash-bench bench-limits bench-object-server)

if [[ " $* " == *" --quick "* ]]; then
  # Beside the debug build of the tests, so that only the bench sources are compiled anew.
  bin=build/debug
  cmake --preset debug -DVORLENIX_BUILD_BENCH=ON >/dev/null
  cmake --build "$bin" -j "$jobs" --target "${targets[@]}" bench-object-server-tests
  "$bin/bench/bench-object-server-tests" --gtest_brief=1
else
  bin=build/bench-release
  cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLENIX_BUILD_BENCH=ON >/dev/null
  cmake --build "$bin" -j "$jobs" --target "${targets[@]}"
fi
if [[ " $* " == *" --versus-curls "* ]]; then
  args=()
  for arg in "$@"; do [ "$arg" = --versus-curls ] || args+=("$arg"); done
  exec python3 bench/versus_curls.py --bin "$bin/bench" "${args[@]}"
fi
exec python3 bench/run.py --bin "$bin/bench" "$@"
