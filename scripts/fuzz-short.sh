#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each one for a few seconds on its seed
# corpus; exits non-zero when any target crashes, leaks, hangs or fails to build.
#
#   FUZZ_SECONDS   seconds per target (default 5)
#   FUZZ_CXX       the clang++ to build with (default: the first clang++ of version 16 or newer)
#
# A long run (nightly): FUZZ_SECONDS=3600 scripts/fuzz-short.sh, or one target by hand with a
# corpus folder of its own in front of the seeds:
#   build/fuzz/tests/fuzz/fuzz_remote_meta -dict=tests/fuzz/json.dict -timeout=10 \
#       -rss_limit_mb=2048 /tmp/remote_meta_corpus tests/fuzz/corpus/remote_meta
# Crash inputs land in build/fuzz/fuzz-artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-5}

clang_major() { "$1" -dumpversion 2>/dev/null | cut -d. -f1; }
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for candidate in clang++ clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$candidate" >/dev/null 2>&1 && [ "$(clang_major "$candidate")" -ge 16 ]; then
      cxx=$candidate
      break
    fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz-short: needs clang 16 or newer with libFuzzer (Debian 12: clang-16 libclang-rt-16-dev)" >&2
  exit 2
fi
cc=${cxx/clang++/clang}

cd "$root"
cmake --preset fuzz -DCMAKE_C_COMPILER="$(command -v "$cc")" -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" >/dev/null
cmake --build --preset fuzz --target fuzz_all

build=$root/build/fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  target=$build/tests/fuzz/fuzz_$name
  mkdir -p "$work/$name" "$build/fuzz-artifacts/$name" "tests/fuzz/corpus/$name"
  echo "fuzz-short: $name for ${seconds}s"
  # New inputs go to the scratch corpus in front; the seeds in the repository stay as they are.
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -dict=tests/fuzz/json.dict -artifact_prefix="$build/fuzz-artifacts/$name/" \
      "$work/$name" "tests/fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    failed+=("$name")
  else
    grep -E "^(stat::number_of_executed_units|Done )" "$work/$name.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz-short: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-short: all targets ran clean"
