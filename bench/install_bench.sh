#!/usr/bin/env bash
# Times package_extract end to end on a 200 MiB payload against two I/O
# floors (bench/io_floor: the same read, write, fsync, rename and directory
# fsync, with no validation):
#   naive: the package read into a calloc'ed buffer (base pages);
#   large: read into a buffer on large pages (transparent huge pages on Linux).
# The three run in turn, RUNS times, on the normal disk and on tmpfs
# (/dev/shm, where flushing costs nothing and the CRC pass shows most), so
# that a load from other jobs falls on all three alike. Reports the fastest
# and the median run of each and the least CPU time (user + system) of each,
# the installer's ratio to each floor by each of the three, the page faults
# of each, and the installer's peak RSS. On a machine loaded by other work the
# fastest run and the least CPU time are the figures to compare: the median
# mostly measures the wait for a processor. Prints figures; never fails on
# them.
# On a machine busy with other work, QEV_BENCH_NICE (a nice value, below 0
# as root) runs the three programs at that priority, alike, so that the wall
# times measure them rather than the wait for a processor. Where the kernel
# groups processes by session for scheduling (autogroup), a nice value counts
# only within the group: the script then runs in a session of its own and
# gives that session's group the same value.
#   bench/install_bench.sh [RUNS] [MiB]      (build in $QEV_BENCH_BUILD, default build/bench)
set -euo pipefail
if [ -n "${QEV_BENCH_NICE:-}" ] && [ -w /proc/self/autogroup ] && [ -z "${QEV_BENCH_SESSION:-}" ]; then
  QEV_BENCH_SESSION=1 exec setsid -w "$0" "$@"
fi
if [ -n "${QEV_BENCH_SESSION:-}" ] && ! echo "$QEV_BENCH_NICE" 2>/dev/null > /proc/self/autogroup; then
  echo "note: could not set the session's priority (not root?); measuring at the usual one" >&2
fi
cd "$(dirname "$0")/.."
runs=${1:-9}
mib=${2:-200}
bin=${QEV_BENCH_BUILD:-build/bench}
priority=()
[ -z "${QEV_BENCH_NICE:-}" ] || priority=(nice -n "$QEV_BENCH_NICE")
cmake --preset native -B "$bin" >/dev/null
cmake --build "$bin" --target package_extract package_tool io_floor >/dev/null

disk=$(mktemp -d "$bin/install-bench.XXXXXX")
shm=$(mktemp -d /dev/shm/qev-install-bench.XXXXXX)
trap 'rm -rf "$disk" "$shm"' EXIT
usage_file=$disk/usage.txt
{ printf 'MZ'; head -c $((mib * 1024 * 1024 - 2)) /dev/urandom; } > "$disk/image"
"$bin/package_tool" create "$disk/image" "$disk/app.pkg" >/dev/null
package_bytes=$(stat -c %s "$disk/app.pkg")

# elapsed seconds, peak RSS (KiB), minor page faults and CPU seconds (user +
# system) of one run. The times are bash's, to the millisecond; GNU time
# (whose own start costs the same in every run) gives the RSS and the faults.
measure() {
  local times usage wall user system
  times=$({ TIMEFORMAT='%3R %3U %3S'; time "${priority[@]}" /usr/bin/time -f '%M %R' -o "$usage_file" "$@" \
    >/dev/null 2>&1; } 2>&1)
  usage=$(tail -1 "$usage_file")
  read -r wall user system <<<"$times"
  echo "$wall $usage $(echo "$user + $system" | bc -l)"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
fastest() { sort -g | head -1; }

# bench_in DIR LABEL: package and target both in DIR
bench_in() {
  local dir=$1 label=$2 name
  [ "$dir" = "$disk" ] || cp "$disk/app.pkg" "$dir/app.pkg"
  for name in installer naive large; do : > "$dir/$name.txt"; done
  for ((i = 0; i < runs; i++)); do
    measure "$bin/package_extract" "$dir/app.pkg" "$dir/target" >> "$dir/installer.txt"
    measure "$bin/bench/io_floor" calloc "$dir/app.pkg" "$dir/target" >> "$dir/naive.txt"
    measure "$bin/bench/io_floor" large "$dir/app.pkg" "$dir/target" >> "$dir/large.txt"
  done
  cmp -s "$disk/image" "$dir/target" || echo "warning: target differs from the image"
  printf '%s:\n' "$label"
  local -A min med cpu
  for name in installer naive large; do
    min[$name]=$(cut -d' ' -f1 "$dir/$name.txt" | fastest)
    med[$name]=$(cut -d' ' -f1 "$dir/$name.txt" | median)
    cpu[$name]=$(cut -d' ' -f4 "$dir/$name.txt" | fastest)
    printf '  %-20s fastest %.3f s  median %.3f s  least CPU %.3f s  page faults %.0f\n' \
      "$(case $name in installer) echo package_extract ;; naive) echo 'naive floor (calloc)' ;;
         large) echo 'large-page floor' ;; esac)" \
      "${min[$name]}" "${med[$name]}" "${cpu[$name]}" "$(cut -d' ' -f3 "$dir/$name.txt" | median)"
  done
  for name in naive large; do
    printf '  installer / %-5s floor: %.3f x fastest, %.3f x median, %.3f x least CPU\n' "$name" \
      "$(echo "${min[installer]} / ${min[$name]}" | bc -l)" \
      "$(echo "${med[installer]} / ${med[$name]}" | bc -l)" \
      "$(echo "${cpu[installer]} / ${cpu[$name]}" | bc -l)"
  done
  local rss
  rss=$(cut -d' ' -f2 "$dir/installer.txt" | sort -n | tail -1)
  printf '  installer peak RSS %d KiB = package + %.2f MiB\n' "$rss" \
    "$(echo "($rss * 1024 - $package_bytes) / 1048576" | bc -l)"
}

printf 'payload %d MiB, package %d bytes, %d alternating runs each\n' "$mib" "$package_bytes" "$runs"
printf 'nice %s; transparent huge pages: %s\n' "${QEV_BENCH_NICE:-0}" "$(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo 'not offered')"
bench_in "$disk" "disk ($(df --output=fstype "$disk" | tail -1))"
rm -f "$disk/target"
bench_in "$shm" "tmpfs (/dev/shm)"
