#!/usr/bin/env bash
# DIR PROGRAM...: opens every archive in DIR (the .zip, .tar.gz and .deb that
# scripts/check_reproducible.sh PRESET DIR copies there) as a user would, and
# fails unless each holds every PROGRAM, the README and the licence, and
# every relative link of every Markdown file it holds (the README's first)
# leads to a file in that archive, and to a heading of that file when the
# link names one.
set -euo pipefail
dir=$1
shift
programs=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-archive-links.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

# FILE: the anchors of FILE's headings as GitHub makes them: lower case,
# punctuation dropped, spaces made hyphens.
anchors() {
  grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ +//; s/ +#*$//' | tr 'A-Z' 'a-z' |
    sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# FILE: its link targets, one a line: inline links and images, "[text](target)",
# and reference definitions, "[label]: target", outside fenced code blocks.
links() {
  awk '/^ *```/ { fenced = !fenced; next } !fenced' "$1" |
    { grep -oE '\]\([^) ]+' | cut -c3-; } || true
  awk '/^ *```/ { fenced = !fenced; next } !fenced' "$1" |
    { grep -oE '^ {0,3}\[[^]]+\]: *[^ ]+' | sed -E 's/^[^]]*\]: *//'; } || true
}

# ROOT NAME: the links of every Markdown file under ROOT.
check_links() {
  local root=$1 name=$2 file target path anchor resolved count=0
  while IFS= read -r -d '' file; do
    while IFS= read -r target; do
      case "$target" in
        *://* | mailto:*) continue ;;  # not a file in the archive
      esac
      count=$((count + 1))
      path=${target%%#*}
      anchor=
      [[ "$target" == *"#"* ]] && anchor=${target#*#}
      if [ -z "$path" ]; then
        resolved=$file
      else
        resolved=$(realpath -m "$(dirname "$file")/$path")
      fi
      local where="$name: ${file#"$root"/} links to $target"
      if [[ "$resolved/" != "$root"/* ]]; then
        fail "$where, outside the archive"
      elif [ ! -e "$resolved" ]; then
        fail "$where: no such file in the archive"
      elif [ -n "$anchor" ] && ! anchors "$resolved" | grep -qxF "$anchor"; then
        fail "$where: no such heading"
      fi
    done < <(links "$file")
  done < <(find "$root" -name '*.md' -print0 | sort -z)
  echo "$name: $count relative links checked"
}

shopt -s nullglob
archives=("$dir"/*.zip "$dir"/*.tar.gz "$dir"/*.deb)
[ ${#archives[@]} -gt 0 ] || { echo "FAILED: no archive in $dir"; exit 1; }
for archive in "${archives[@]}"; do
  name=$(basename "$archive")
  tree=$work/$name
  mkdir -p "$tree"
  case "$archive" in
    *.deb) dpkg-deb -x "$archive" "$tree" ;;
    *) (cd "$tree" && cmake -E tar xf "$archive") ;;
  esac
  tree=$(realpath "$tree")

  readmes=()
  while IFS= read -r -d '' file; do readmes+=("$file"); done < <(find "$tree" -name README.md -print0)
  if [ ${#readmes[@]} -ne 1 ]; then
    fail "$name holds ${#readmes[@]} README.md files, not one"
    continue
  fi
  # The licence: LICENSE beside the README; a .deb's is its copyright file.
  case "$archive" in
    *.deb) licence=$(dirname "${readmes[0]}")/copyright ;;
    *) licence=$(dirname "${readmes[0]}")/LICENSE ;;
  esac
  if grep -q 'Permission is hereby granted' "$licence" 2>/dev/null; then
    echo "$name: the licence is ${licence#"$tree"/}"
  else
    fail "$name: no licence text in ${licence#"$tree"/}"
  fi
  for program in "${programs[@]}"; do
    found=$(find "$tree" -type f -name "$program" -perm -u+x | head -n1)
    if [ -n "$found" ]; then echo "$name: holds ${found#"$tree"/}"; else fail "$name holds no program $program"; fi
  done
  check_links "$tree" "$name"
done
exit "$status"
