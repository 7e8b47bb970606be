#!/usr/bin/env bash
# Times package_extract end to end on a 200 MiB payload against the I/O floor
# (bench/io_floor: the same read, write, fsync, rename and directory fsync,
# with no validation), alternating the two, and reports the median ratio and
# the installer's peak RSS. Prints figures; never fails on them.
#   bench/install_bench.sh [RUNS] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
mib=${2:-200}
bin=build/native
cmake --preset native >/dev/null
cmake --build --preset native --target package_extract package_tool io_floor >/dev/null

work=$bin/bench-data
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
{ printf 'MZ'; head -c $((mib * 1024 * 1024 - 2)) /dev/urandom; } > "$work/image"
$bin/package_tool create "$work/image" "$work/app.pkg" >/dev/null
package_bytes=$(stat -c %s "$work/app.pkg")

# elapsed seconds and peak RSS (KiB) of one run
measure() {
  local start end rss
  start=$(date +%s.%N)
  rss=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null)
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $rss"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: > "$work/installer.txt"
: > "$work/floor.txt"
for ((i = 0; i < runs; i++)); do
  measure $bin/package_extract "$work/app.pkg" "$work/target" >> "$work/installer.txt"
  measure $bin/bench/io_floor "$work/app.pkg" "$work/target" >> "$work/floor.txt"
done
cmp -s "$work/image" "$work/target" || echo "warning: target differs from the image"

installer=$(cut -d' ' -f1 "$work/installer.txt" | median)
floor=$(cut -d' ' -f1 "$work/floor.txt" | median)
rss=$(cut -d' ' -f2 "$work/installer.txt" | sort -n | tail -1)
printf 'payload %d MiB, package %d bytes, %d alternating runs each\n' "$mib" "$package_bytes" "$runs"
printf 'package_extract median %.3f s\n' "$installer"
printf 'io_floor        median %.3f s\n' "$floor"
printf 'ratio           %.3f x the I/O floor\n' "$(echo "$installer / $floor" | bc -l)"
printf 'peak RSS        %d KiB = package + %.2f MiB\n' "$rss" \
  "$(echo "($rss * 1024 - $package_bytes) / 1048576" | bc -l)"
