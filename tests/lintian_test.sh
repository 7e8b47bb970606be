#!/usr/bin/env bash
# DIR: the release .deb in DIR (scripts/check_reproducible.sh release DIR puts
# it there) names the versions of what it depends on, lintian reports no
# error, no warning and no hardening-no-* tag (some are only informational)
# on it, and each of its programs is hardened as Debian's packages are: PIE,
# read-only relocations bound at start-up, a stack protector, fortified
# functions. Exit 77, skipped, where lintian is not installed.
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
shopt -s nullglob
debs=("$1"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "FAILED: no .deb in $1"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

# PROGRAM: what hardening-check (devscripts) looks for, read with readelf.
check_hardening() {
  local program=$1 name=${1#"$work"/tree/} header dynamic segments symbols missing=()
  header=$(readelf -hW "$program")
  dynamic=$(readelf -dW "$program")
  segments=$(readelf -lW "$program")
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q 'Type: *DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" ||
    missing+=("position-independent executable (PIE)")
  grep -q 'GNU_RELRO' <<<"$segments" || missing+=("read-only relocations (-z relro)")
  grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || missing+=("binding at start-up (-z now)")
  grep -q ' __stack_chk_fail' <<<"$symbols" || missing+=("stack protector")
  grep -Eq ' __[a-z_]+_chk(@| |$)' <<<"$symbols" || missing+=("fortified functions (_FORTIFY_SOURCE)")
  if [ ${#missing[@]} -eq 0 ]; then
    echo "ok: $name: PIE, RELRO, BIND_NOW, stack protector, fortified functions"
  else
    local list
    list=$(printf '%s, ' "${missing[@]}")
    fail "$name lacks: ${list%, }"
  fi
}

for deb in "${debs[@]}"; do
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "Depends: $depends"
  # dpkg-shlibdeps ran: apt refuses a system whose C library is too old.
  grep -q 'libc6 (>= [0-9]' <<<"$depends" || fail "$deb depends on no particular libc6 version"

  # Informational tags shown too: hardening-no-bindnow and
  # hardening-no-fortify-functions are only that.
  lintian_status=0
  lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
  cat "$work/lintian.txt"
  [ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings on $deb"
  if grep -q 'hardening-no-' "$work/lintian.txt"; then fail "lintian reports a program of $deb unhardened"; fi

  rm -rf "$work/tree"
  dpkg-deb -x "$deb" "$work/tree"
  programs=("$work"/tree/usr/bin/*)
  [ ${#programs[@]} -gt 0 ] || fail "$deb holds no program in /usr/bin"
  for program in "${programs[@]}"; do check_hardening "$program"; done
done
exit "$status"
