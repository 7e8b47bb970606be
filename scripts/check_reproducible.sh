#!/usr/bin/env bash
# Builds a release twice, from two copies of this source tree in two
# different directories, and fails unless both builds give byte-identical
# programs, or if a program names either directory. Prints each program's
# SHA-256. What ships can so be rebuilt and compared by anyone.
#   scripts/check_reproducible.sh [PRESET]   PRESET: windows-release (default) or release
set -euo pipefail
preset=${1:-windows-release}
case "$preset" in
  windows-release) programs=(package_extract.exe package_tool.exe) ;;
  release) programs=(package_extract package_tool) ;;
  *) echo "usage: $0 [windows-release|release]" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The working tree as the next commit would hold it: tracked files and new
# ones that are not ignored (no build trees).
copy_source() {
  mkdir -p "$1"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar -c --null -T - -f -) | tar -x -C "$1"
  else
    (cd "$source_dir" && tar -c --exclude=./build -f - .) | tar -x -C "$1"
  fi
}

# Directory names of different lengths: any path that leaked in would show.
dirs=("$work/first" "$work/second-build-in-another-place")
for dir in "${dirs[@]}"; do
  copy_source "$dir/source"
  if ! (cd "$dir/source" && cmake --preset "$preset" -B "$dir/build" &&
    cmake --build "$dir/build" --target "${programs[@]%.exe}") >"$dir/build.log" 2>&1; then
    tail -40 "$dir/build.log"
    echo "FAILED: the build in $dir"
    exit 1
  fi
done

status=0
for program in "${programs[@]}"; do
  sums=()
  for dir in "${dirs[@]}"; do
    file="$dir/build/$program"
    sums+=("$(sha256sum "$file" | cut -d' ' -f1)")
    echo "${sums[-1]}  ${file#"$work"/}  ($(stat -c %s "$file") bytes)"
    for leak in "${dirs[@]}" "$source_dir"; do
      if grep -aqF "$leak" "$file"; then
        echo "FAILED: $program names $leak"
        status=1
      fi
    done
  done
  if [ "${sums[0]}" != "${sums[1]}" ]; then
    echo "FAILED: $program differs between the two builds"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "reproducible: ${programs[*]}"
exit "$status"
