#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
# native: the POSIX build, its tests, fault injection, the fuzz corpus replay;
# sanitize: every native test again under ASan and UBSan; windows: the .exe,
# its tests under wine, and the native process-level suites against it;
# windows-clang: the same with clang as the compiler (the release checks,
# which build with the windows-release preset, run once, under windows);
# aarch64: the GCC cross build, its unit tests and process-level suites under
# qemu-user; fuzz: a bounded libFuzzer run (clang) over validatePackage.
for preset in native sanitize windows windows-clang aarch64 fuzz; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
