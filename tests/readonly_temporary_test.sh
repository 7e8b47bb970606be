#!/usr/bin/env bash
# PACKAGE_EXTRACT_EXE PACKAGE_TOOL_EXE WINE_RUN: a read-only leftover at
# TARGET.installing blocks neither an install nor a failed run's cleanup.
#
# Wine keeps the read-only attribute as the file's missing write permission,
# which does not stop root from opening the file: run as root, Wine would show
# only half of this. So as root this runs Wine as an ordinary user (nobody),
# with a Wine prefix of its own; otherwise as the calling user. Hidden and
# system attributes cannot be shown at all: this Wine does not keep them.
set -euo pipefail
# The work directory, the programs, app.pkg and `as_user`.
# shellcheck source=wine_ordinary_user.sh
source "$(dirname "$0")/wine_ordinary_user.sh"

failures=0
check() {  # NAME PACKAGE EXPECTED_STATUS EXPECTED_TARGET_FILE
  as_user sh -c 'rm -f app.exe.installing && printf old >app.exe && printf stale >app.exe.installing'
  as_user ./wine_run.sh attrib +r app.exe.installing </dev/null >/dev/null
  if as_user test -w app.exe.installing; then
    echo "$1: setup: the leftover is not read-only for this user"
    exit 1
  fi
  local status=0
  as_user ./wine_run.sh package_extract.exe "$2" app.exe </dev/null || status=$?
  local problems=()
  [ "$status" -eq "$3" ] || problems+=("exit $status, expected $3")
  cmp -s app.exe "$4" || problems+=("target does not hold $4")
  [ ! -e app.exe.installing ] || problems+=("app.exe.installing is left")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: ${problems[*]}"
    failures=$((failures + 1))
  fi
}
printf old >expected-old
check "valid package over a read-only leftover" app.pkg 0 image.exe
check "invalid package with a read-only leftover" bad.pkg 1 expected-old
[ "$failures" -eq 0 ]
