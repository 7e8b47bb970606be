#!/usr/bin/env bash
# PACKAGE_EXTRACT_EXE PACKAGE_TOOL_EXE WINE_RUN: whatever stands at
# TARGET.installing (a file, a read-only file, a symbolic link to the target,
# to another file, to a directory, one that leads nowhere), a failing run and
# a valid run remove it as a name and never change what it leads to.
#
# Symbolic links are made here, on the Unix side: this Wine's
# CreateSymbolicLinkW makes nothing, and Wine follows a Unix link even where
# Windows would stop at it (FILE_FLAG_OPEN_REPARSE_POINT, DeleteFileW,
# SetFileAttributesW). Run as an ordinary user (see wine_ordinary_user.sh).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=wine_ordinary_user.sh
. "$(dirname "$0")/wine_ordinary_user.sh"
printf old >expected-old
printf other >expected-other

# Fresh files around the name, then what CASE plants at it.
plant() {
  as_user sh -c 'rm -rf app.exe.installing app.exe.installing.* app.exe other.txt dir &&
    printf old >app.exe && printf other >other.txt && mkdir dir && printf inside >dir/file'
  case $1 in
    file) as_user sh -c 'printf stale >app.exe.installing' ;;
    read-only-file)
      as_user sh -c 'printf stale >app.exe.installing'
      as_user ./wine_run.sh attrib +r app.exe.installing </dev/null >/dev/null
      ;;
    link-to-target) as_user ln -s app.exe app.exe.installing ;;
    link-to-other-file) as_user ln -s other.txt app.exe.installing ;;
    link-to-directory) as_user ln -s dir app.exe.installing ;;
    dangling-link) as_user ln -s nowhere app.exe.installing ;;
  esac
}

failures=0
# CASE RUN PACKAGE STATUS TARGET_FILE NAME_AFTER: NAME_AFTER is "gone" or
# "link" (the planted link stays: a link to a directory can be neither
# removed as itself nor replaced under Wine, so the run fails).
check() {
  plant "$1"
  local status=0
  as_user ./wine_run.sh package_extract.exe "$3" app.exe </dev/null || status=$?
  local problems=()
  [ "$status" -eq "$4" ] || problems+=("exit $status, expected $4")
  { [ -f app.exe ] && [ ! -L app.exe ] && cmp -s app.exe "$5"; } ||
    problems+=("app.exe is not a file holding $5")
  { [ -f other.txt ] && cmp -s other.txt expected-other; } || problems+=("other.txt changed")
  [ "$(cat dir/file 2>/dev/null)" = inside ] || problems+=("dir or its file changed")
  if [ "$6" = gone ]; then
    { [ ! -e app.exe.installing ] && [ ! -L app.exe.installing ]; } ||
      problems+=("app.exe.installing is left")
  else
    [ -L app.exe.installing ] || problems+=("the link at app.exe.installing is gone")
  fi
  compgen -G 'app.exe.installing.*' >/dev/null && problems+=("a scratch file is left")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $1, $2"
  else
    echo "FAILED: $1, $2: ${problems[*]}"
    failures=$((failures + 1))
  fi
}

for planted in file read-only-file link-to-target link-to-other-file dangling-link; do
  check "$planted" "failing run" bad.pkg 1 expected-old gone
  check "$planted" "valid run" app.pkg 0 image.exe gone
done
check link-to-directory "failing run" bad.pkg 1 expected-old link
check link-to-directory "valid run" app.pkg 1 expected-old link

# package_tool install gives the real reason, not an invented one.
plant link-to-directory
reason=$(as_user ./wine_run.sh package_tool.exe install app.pkg app.exe 2>&1 </dev/null || true)
case $reason in
  *"cannot be removed"*) echo "ok: package_tool install names why the link stays" ;;
  *)
    echo "FAILED: package_tool install over a link to a directory said: $reason"
    failures=$((failures + 1))
    ;;
esac
[ "$failures" -eq 0 ]
