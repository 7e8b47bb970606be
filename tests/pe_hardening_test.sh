#!/usr/bin/env bash
# DIR: every .exe in the release zip in DIR (scripts/check_reproducible.sh
# windows-release DIR puts it there) may be loaded at a random address, in
# the whole 64-bit range, and runs no code from data pages: DYNAMIC_BASE
# (with the relocations that make it possible), HIGH_ENTROPY_VA and
# NX_COMPAT in its PE header.
set -euo pipefail
shopt -s nullglob
zips=("$1"/*.zip)
[ ${#zips[@]} -gt 0 ] || { echo "FAILED: no zip in $1"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-pe-hardening.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for zip in "${zips[@]}"; do
  zip=$(realpath "$zip")
  (cd "$work" && cmake -E tar xf "$zip")
done
exes=()
while IFS= read -r -d '' exe; do exes+=("$exe"); done < <(find "$work" -name '*.exe' -print0 | sort -z)
[ ${#exes[@]} -gt 0 ] || { echo "FAILED: no .exe in ${zips[*]}"; exit 1; }
for exe in "${exes[@]}"; do
  name=${exe#"$work"/}
  header=$(x86_64-w64-mingw32-objdump -p "$exe")
  sections=$(x86_64-w64-mingw32-objdump -h "$exe")
  missing=()
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    grep -qw "$flag" <<<"$header" || missing+=("$flag")
  done
  # Without relocations the loader cannot move the image, whatever the flag says.
  grep -q ' \.reloc ' <<<"$sections" || missing+=(".reloc section")
  if [ ${#missing[@]} -eq 0 ]; then
    echo "ok: $name: DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT, relocations"
  else
    echo "FAILED: $name lacks: ${missing[*]}"
    status=1
  fi
done
exit "$status"
