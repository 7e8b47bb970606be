#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test, with a
# line per step giving the time since the start, the build's own progress
# (ninja's "[done/total]" lines) and one line per test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/progress.sh
step "checking the Debian packages the build and the tests need"
scripts/install_deps.sh
# native: the POSIX build, its tests, fault injection, the fuzz corpus replay;
# sanitize: every native test again under ASan and UBSan; windows: the .exe,
# its tests under wine, and the native process-level suites against it;
# windows-clang: the same with clang as the compiler (the release checks,
# which build with the windows-release preset, run once, under windows);
# aarch64: the GCC cross build, its unit tests and process-level suites under
# qemu-user; fuzz: a bounded libFuzzer run (clang) over validatePackage.
presets=(native sanitize windows windows-clang aarch64 fuzz)
for i in "${!presets[@]}"; do
  preset=${presets[$i]}
  of="($((i + 1)) of ${#presets[@]})"
  step "$preset $of: configuring"
  cmake --preset "$preset"
  step "$preset $of: building"
  cmake --build --preset "$preset"
  step "$preset $of: testing"
  ctest --preset "$preset"
done
step "every preset built and every test passed"
