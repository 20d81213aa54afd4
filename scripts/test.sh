#!/usr/bin/env bash
# Builds the launcher with its tests and runs every suite: the front end's, the short fuzz runs,
# the unit and runner tests under ASan + UBSan and the concurrent ones under TSan, then all C++
# suites through CTest (unit, command runner against real peers, the real window). It installs
# what is missing first (scripts/setup.sh), so it runs as it is on a fresh clone; CI runs just this.
#
#   TEST_JOBS   parallel build and test jobs (default: the number of processors)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${TEST_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs  # builds that name no -j (the fuzz targets)
# Plain logs when the output is not a terminal: the front end's test runner colours its output under
# CI otherwise.
[ -t 1 ] || export NO_COLOR=1

bash scripts/setup.sh
source scripts/node-path.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"

echo "== front end"
(cd ui && npm test --silent)

if [ -f scripts/fuzz-short.sh ]; then
  echo "== short fuzz runs"
  bash scripts/fuzz-short.sh
fi

# Sanitizer builds: only the core, the command runner and the unit and runner tests (the window
# launcher and its end-to-end tests stay out). Each runner started by a test is instrumented too,
# and a report in its output fails that test.
sanitizer_targets=(unit-tests runner-tests command-runner)
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== ASan + UBSan: unit and runner tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target "${sanitizer_targets[@]}"
ASAN_OPTIONS="detect_leaks=1:strict_init_order=1" \
  ctest --test-dir build/asan -L 'unit|runner' -j "$jobs" --timeout 600 --output-on-failure

# The tests whose code runs on several threads at once carry the CTest label "tsan" (the set and
# why is in tests/CMakeLists.txt).
echo "== TSan: concurrent tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${sanitizer_targets[@]}"
# The suppressions cover only the GLib family, which is not built with TSan (see the file).
TSAN_OPTIONS="halt_on_error=0 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build/tsan -L tsan -j "$jobs" --timeout 600 --output-on-failure

echo "== benchmarks: build them, test their object server, one tiny round of every measurement"
bash bench/run.sh --quick

echo "== C++ suites"
ctest --preset debug -j "$jobs" --timeout 600
