#!/usr/bin/env bash
# Builds bench/hash_bench (optimised, from the few core files it needs) and runs it:
#   bench/hash_bench.sh [total MiB = 2048] [files = 4]
# Not part of the test run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/bench
mkdir -p "$out"
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" -o "$out/hash_bench" \
  "$root/bench/hash_bench/hash_bench.cpp" \
  "$root/src/app/local_store.cpp" "$root/src/app/record_reader.cpp" "$root/src/app/strict_json_reader.cpp" \
  "$root/src/app/record_text.cpp" \
  "$root/src/utils/sha256.cpp" "$root/src/utils/json_describe.cpp" "$root/src/lib/app_data_dir.cpp" \
  -lcrypto
"$out/hash_bench" "$@"
