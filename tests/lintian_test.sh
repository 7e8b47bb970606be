#!/usr/bin/env bash
# DIR: the release .deb in DIR (scripts/check_reproducible.sh release DIR puts
# it there) names the versions of what it depends on, and lintian reports no
# error or warning on it. Exit 77, skipped, where lintian is not installed.
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
shopt -s nullglob
debs=("$1"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "FAILED: no .deb in $1"; exit 1; }
status=0
for deb in "${debs[@]}"; do
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "Depends: $depends"
  # dpkg-shlibdeps ran: apt refuses a system whose C library is too old.
  if ! grep -q 'libc6 (>= [0-9]' <<<"$depends"; then
    echo "FAILED: $deb depends on no particular libc6 version"
    status=1
  fi
  lintian --fail-on error,warning "$deb" || { echo "FAILED: lintian reports errors or warnings on $deb"; status=1; }
done
exit "$status"
