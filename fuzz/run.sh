#!/usr/bin/env bash
# Builds the validatePackage fuzzer (the `fuzz` preset: clang, libFuzzer,
# ASan, UBSan) and runs it on the seed corpus and its own growing corpus.
#   fuzz/run.sh [SECONDS]          bounded by time (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz -D QEV_FUZZ_SECONDS="${1:-60}" >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz
