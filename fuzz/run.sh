#!/usr/bin/env bash
# Builds the validatePackage fuzzer with clang (libFuzzer, ASan, UBSan) and
# runs it on a seed corpus of valid and near-valid packages.
#   fuzz/run.sh [SECONDS]          bounded by time (default 60)
#   fuzz/run.sh -runs=N            bounded by executions
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
mkdir -p "$out/seeds" "$out/corpus"
limit=${1:-60}
[[ $limit == -* ]] || limit="-max_total_time=$limit"

sources=("$root/src/package_format.cpp" "$root/src/crc32.cpp")
clang++ -std=c++20 -O1 -g -I"$root/src" "$root/fuzz/make_seeds.cpp" "${sources[@]}" -o "$out/make_seeds"
"$out/make_seeds" "$out/seeds"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root/src" "$root/fuzz/validate_package_fuzzer.cpp" "${sources[@]}" -lz \
  -o "$out/validate_package_fuzzer"
cd "$out"
status=0
./validate_package_fuzzer "$limit" -max_len=20000 -print_final_stats=1 corpus seeds \
  > fuzz.log 2>&1 || status=$?
grep -E "^#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec|SUMMARY|invariant|ERROR" fuzz.log || true
[ $status -eq 0 ] || { tail -40 fuzz.log; echo "fuzzer failed with status $status"; }
exit $status
