#!/usr/bin/env bash
# Builds and packages a release twice, from two copies of this source tree in
# two different directories (on two kinds of file system where the machine
# has tmpfs), under two different umasks and in two time zones, and fails unless
# both give byte-identical programs and archives, or if a program names either
# directory. Prints each file's SHA-256. What ships can so be rebuilt and
# compared by anyone.
#   scripts/check_reproducible.sh [PRESET [OUTDIR]]
#     PRESET: windows-release (default) or release
#     OUTDIR: where to copy the first build's archives (e.g. for lintian)
set -euo pipefail
preset=${1:-windows-release}
outdir=${2:-}
case "$preset" in
  windows-release | release) ;;
  *) echo "usage: $0 [windows-release|release [OUTDIR]]" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# CMake before 4.3 gives zip and tar entries the packing user's uid and gid:
# packed under fakeroot they are root's, whoever builds.
command -v fakeroot >/dev/null || { echo "fakeroot is needed: scripts/install_deps.sh --release" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-reproducible.XXXXXX")
# The second build goes on another kind of file system where there is room
# for it: the order in which a directory lists its entries, and the size it
# reports for itself, differ between file systems and must not reach an
# archive.
other=
if [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(stat -f -c %T /dev/shm)" != "$(stat -f -c %T "$work")" ] &&
  [ "$(df -P -k /dev/shm | awk 'NR == 2 {print $4}')" -gt $((512 * 1024)) ]; then
  other=$(mktemp -d /dev/shm/qev-reproducible.XXXXXX)
fi
trap 'rm -rf "$work" ${other:+"$other"}' EXIT

# The working tree as the next commit would hold it: tracked files and new
# ones that are not ignored (no build trees). The copies are no checkouts:
# the release configure reads the last commit's time through GIT_DIR.
git_dir=()
copy_source() {
  mkdir -p "$1"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git_dir=("GIT_DIR=$(git -C "$source_dir" rev-parse --absolute-git-dir)")
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar -c --null -T - -f -) | tar -x -C "$1"
  else
    (cd "$source_dir" && tar -c --exclude=./build -f - .) | tar -x -C "$1"
  fi
}

# Directory names of different lengths: any path that leaked in would show.
# The second umask would show in the archives' directory modes, the second
# time zone (nine hours east, a POSIX rule that needs no zone files) in any
# date written in local time.
dirs=("$work/first" "${other:-$work}/second-build-in-another-place")
umasks=(022 077)
zones=(UTC0 XST-9)
for i in 0 1; do
  dir=${dirs[$i]}
  echo "build $((i + 1)): $dir ($(stat -f -c %T "$(dirname "$dir")"), umask ${umasks[$i]}, TZ=${zones[$i]})"
  copy_source "$dir/source"
  if ! (umask "${umasks[$i]}" && export TZ="${zones[$i]}" && cd "$dir/source" &&
    env "${git_dir[@]}" cmake --preset "$preset" -B "$dir/build" &&
    cmake --build "$dir/build" && cd "$dir/build" && fakeroot cpack) >"$dir/build.log" 2>&1; then
    tail -40 "$dir/build.log"
    echo "FAILED: the build in $dir"
    exit 1
  fi
done

# The programs: a release builds nothing else into the top of its build tree.
programs=()
while IFS= read -r -d '' file; do
  programs+=("${file#"${dirs[0]}/build/"}")
done < <(find "${dirs[0]}/build" -maxdepth 1 -type f -name 'package_*' -perm -u+x -print0 | sort -z)
if [ ${#programs[@]} -eq 0 ]; then
  echo "FAILED: the build made no program"
  exit 1
fi

# The archives cpack made (their names hold the version, not the directory).
archives=()
while IFS= read -r -d '' file; do
  archives+=("${file#"${dirs[0]}/build/"}")
done < <(find "${dirs[0]}/build" -maxdepth 1 -type f \
  \( -name '*.zip' -o -name '*.tar.gz' -o -name '*.deb' \) -print0 | sort -z)
if [ ${#archives[@]} -eq 0 ]; then
  echo "FAILED: cpack made no archive"
  exit 1
fi

status=0
for file in "${programs[@]}" "${archives[@]}"; do
  sums=()
  for dir in "${dirs[@]}"; do
    path="$dir/build/$file"
    if [ ! -f "$path" ]; then
      echo "FAILED: no ${path#"$(dirname "$dir")"/}"
      status=1
      continue 2
    fi
    sums+=("$(sha256sum "$path" | cut -d' ' -f1)")
    echo "${sums[-1]}  ${path#"$(dirname "$dir")"/}  ($(stat -c %s "$path") bytes)"
  done
  if [ "${sums[0]}" != "${sums[1]}" ]; then
    echo "FAILED: $file differs between the two builds"
    status=1
  fi
done
for program in "${programs[@]}"; do
  for leak in "${dirs[@]}" "$source_dir"; do
    if grep -aqF "$leak" "${dirs[0]}/build/$program" "${dirs[1]}/build/$program"; then
      echo "FAILED: $program names $leak"
      status=1
    fi
  done
done
if [ -n "$outdir" ]; then
  mkdir -p "$outdir"
  rm -f "$outdir"/*.zip "$outdir"/*.tar.gz "$outdir"/*.deb
  for file in "${archives[@]}"; do cp "${dirs[0]}/build/$file" "$outdir/"; done
fi
[ "$status" -eq 0 ] && echo "reproducible: ${programs[*]} ${archives[*]}"
exit "$status"
