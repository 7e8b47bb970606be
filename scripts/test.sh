#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
# native: the POSIX build, its tests, fault injection and a bounded fuzz;
# sanitize: every native test again under ASan and UBSan; windows: the .exe,
# its tests under wine, and the native process-level suites against it.
for preset in native sanitize windows; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
