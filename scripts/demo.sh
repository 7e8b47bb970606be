#!/usr/bin/env bash
# Builds the tools, makes a sample package from a generated image, installs
# it over a sample target and shows the result, with a line per step giving
# the time since the start.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/progress.sh
step "checking the Debian packages the build needs"
scripts/install_deps.sh --build-only
step "configuring the native build (build/native)"
cmake --preset native >/dev/null
step "building package_extract and package_tool"
cmake --build --preset native --target package_extract package_tool
bin=build/native
mkdir -p sample
cd sample
step "installing a sample package in $PWD"

# A stand-in application image: "MZ", like every Windows executable, then
# some content.
{ printf 'MZ'; printf 'sample application, version 2\n%.0s' $(seq 1 4000); } > app-v2.exe
printf 'MZ version 1\n' > app.exe

show() { echo "\$ $*"; "$@"; }
show ../$bin/package_tool create app-v2.exe app.pkg
show ../$bin/package_tool inspect app.pkg
status=0
show ../$bin/package_extract app.pkg app.exe || status=$?
echo "package_extract exit status: $status"
echo "app.exe is now $(stat -c %s app.exe) bytes;" \
     "identical to app-v2.exe: $(cmp -s app.exe app-v2.exe && echo yes || echo no)"
exit $status
