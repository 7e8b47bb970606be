#!/usr/bin/env bash
# PACKAGE_TOOL PACKAGE_EXTRACT: the native programs on an x86-64 CPU without
# AVX (qemu's Westmere model) create and install a package. Nothing before
# the CRC-32 dispatch may use an instruction that CPU lacks, and the
# dispatch must see that it lacks AVX2.
set -euo pipefail
command -v qemu-x86_64 >/dev/null || { echo "qemu-x86_64 is not installed: skipped"; exit 77; }
tool=$1
extract=$2
cpu() { qemu-x86_64 -cpu Westmere "$@"; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# An image long enough for every part of the wide paths: rounds, segments, a tail.
{ printf 'MZ'; head -c 3000001 /dev/urandom; } >"$dir/image"
cpu "$tool" create "$dir/image" "$dir/package"
printf 'old' >"$dir/target"
cpu "$extract" "$dir/package" "$dir/target"
cmp "$dir/image" "$dir/target"

# The detection agrees: asked for an AVX2 path, a test build refuses.
if QEV_CRC32_PATH=avx2_gfni cpu "$extract" "$dir/package" "$dir/target" 2>"$dir/err"; then
  echo "the avx2_gfni path ran on a CPU without AVX2"
  exit 1
fi
grep -q "not a CRC-32 path this CPU can run" "$dir/err"
echo "installed correctly on a CPU without AVX"
