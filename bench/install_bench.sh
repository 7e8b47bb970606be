#!/usr/bin/env bash
# Times package_extract end to end on a 200 MiB payload against the I/O floor
# (bench/io_floor: the same read, write, fsync, rename and directory fsync,
# with no validation), alternating the two, on the normal disk and on tmpfs
# (/dev/shm, where flushing costs nothing and the CRC pass shows most).
# Reports the median ratio and the installer's peak RSS. Prints figures;
# never fails on them.
#   bench/install_bench.sh [RUNS] [MiB]      (build in $QEV_BENCH_BUILD, default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
mib=${2:-200}
bin=${QEV_BENCH_BUILD:-build/bench}
cmake --preset native -B "$bin" >/dev/null
cmake --build "$bin" --target package_extract package_tool io_floor >/dev/null

disk=$(mktemp -d "$bin/install-bench.XXXXXX")
shm=$(mktemp -d /dev/shm/qev-install-bench.XXXXXX)
trap 'rm -rf "$disk" "$shm"' EXIT
{ printf 'MZ'; head -c $((mib * 1024 * 1024 - 2)) /dev/urandom; } > "$disk/image"
"$bin/package_tool" create "$disk/image" "$disk/app.pkg" >/dev/null
package_bytes=$(stat -c %s "$disk/app.pkg")

# elapsed seconds and peak RSS (KiB) of one run
measure() {
  local start end rss
  start=$(date +%s.%N)
  rss=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null)
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $rss"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# bench_in DIR LABEL: package and target both in DIR
bench_in() {
  local dir=$1 label=$2
  [ "$dir" = "$disk" ] || cp "$disk/app.pkg" "$dir/app.pkg"
  : > "$dir/installer.txt"
  : > "$dir/floor.txt"
  for ((i = 0; i < runs; i++)); do
    measure "$bin/package_extract" "$dir/app.pkg" "$dir/target" >> "$dir/installer.txt"
    measure "$bin/bench/io_floor" "$dir/app.pkg" "$dir/target" >> "$dir/floor.txt"
  done
  cmp -s "$disk/image" "$dir/target" || echo "warning: target differs from the image"
  local installer floor rss
  installer=$(cut -d' ' -f1 "$dir/installer.txt" | median)
  floor=$(cut -d' ' -f1 "$dir/floor.txt" | median)
  rss=$(cut -d' ' -f2 "$dir/installer.txt" | sort -n | tail -1)
  printf '%s:\n' "$label"
  printf '  package_extract median %.3f s\n' "$installer"
  printf '  io_floor        median %.3f s\n' "$floor"
  printf '  ratio           %.3f x the I/O floor\n' "$(echo "$installer / $floor" | bc -l)"
  printf '  peak RSS        %d KiB = package + %.2f MiB\n' "$rss" \
    "$(echo "($rss * 1024 - $package_bytes) / 1048576" | bc -l)"
}

printf 'payload %d MiB, package %d bytes, %d alternating runs each\n' "$mib" "$package_bytes" "$runs"
bench_in "$disk" "disk ($(df --output=fstype "$disk" | tail -1))"
rm -f "$disk/target"
bench_in "$shm" "tmpfs (/dev/shm)"
