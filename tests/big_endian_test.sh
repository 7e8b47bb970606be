#!/usr/bin/env bash
# SOURCE_DIR NATIVE_PACKAGE_TOOL: the programs built for s390x, a big-endian
# CPU, and run under qemu-user. Packages are the same bytes whichever end of
# a word comes first: the CRC-32 matches gzip's (an independent
# implementation of the same CRC), a package made here installs there and
# the other way round, and a corrupted one is refused. Exit 77, skipped,
# where the s390x cross compiler or qemu is missing.
set -euo pipefail
source_dir=$(realpath "$1")
native_tool=$(realpath "$2")
for tool in s390x-linux-gnu-g++ qemu-s390x; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs only: the tests' oracles and GoogleTest are not needed here.
cmake -S "$source_dir" -B "$work/build" -G Ninja --toolchain "$source_dir/cmake/s390x-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_WERROR=ON -DQEV_BUILD_TESTS=OFF \
  -DQEV_BUILD_BENCHMARKS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target package_extract package_tool >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
extract=(qemu-s390x "$work/build/package_extract")
tool=(qemu-s390x "$work/build/package_tool")
cd "$work"

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# gzip's trailer: the CRC-32 of the data, least significant byte first.
gzip_crc() { gzip -c "$1" | tail -c 8 | head -c 4 | od -An -tx4 --endian=little | tr -d ' \n'; }

# Sizes on both sides of the engines' thresholds and of their block sizes.
for size in 64 65 255 256 257 511 4103 65539 1048589 3145733; do
  { printf 'MZ'; head -c $((size - 2)) /dev/urandom; } >image
  created=$("${tool[@]}" create image be.pkg) || { fail "create, $size bytes"; continue; }
  expected="0x$(gzip_crc image)"
  [[ "$created" == *"CRC-32 $expected)"* ]] || fail "$size bytes: \"$created\", gzip says $expected"
  "$native_tool" create image native.pkg >/dev/null
  cmp -s be.pkg native.pkg || fail "$size bytes: the s390x package differs from this machine's"
  printf 'old' >app
  "${extract[@]}" native.pkg app || fail "$size bytes: s390x did not install this machine's package"
  cmp -s app image || fail "$size bytes: the installed file is not the image"
done

# A flipped bit in the image: the checksum says so, on both machines alike.
{ printf 'MZ'; head -c 99998 /dev/urandom; } >image
"$native_tool" create image bad.pkg >/dev/null
printf '\x01' | dd of=bad.pkg bs=1 seek=5000 conv=notrunc status=none
printf 'old' >app
status=0
"${extract[@]}" bad.pkg app || status=$?
[ "$status" -eq 1 ] || fail "a corrupted package: exit $status, expected 1"
[ "$(cat app)" = old ] || fail "a corrupted package changed the target"
last=$("${tool[@]}" inspect bad.pkg | tail -n 1) || true
[ "$last" = "status: Application checksum failed" ] || fail "inspect of a corrupted package: \"$last\""

if [ "$failures" -eq 0 ]; then echo "ok: s390x agrees with gzip and with this machine"; fi
[ "$failures" -eq 0 ]
