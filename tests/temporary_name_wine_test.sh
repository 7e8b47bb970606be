#!/usr/bin/env bash
# PACKAGE_EXTRACT_EXE PACKAGE_TOOL_EXE WINE_RUN HOLD_FILE_EXE: whatever
# stands at TARGET.installing (a file, a read-only file, a symbolic link to
# the target, to another file, to the package, to a directory, one that
# leads nowhere), a failing run and a valid run remove it as a name and
# never change what it leads to; package_tool create alike. Then what package_tool install says
# of a target whose temporary name would be too long, of a running target,
# and of a target it may not replace.
#
# Symbolic links are made here, on the Unix side: this Wine's
# CreateSymbolicLinkW makes nothing, and Wine follows a Unix link even where
# Windows would stop at it (FILE_FLAG_OPEN_REPARSE_POINT, DeleteFileW,
# SetFileAttributesW). Run as an ordinary user (see wine_ordinary_user.sh).
set -euo pipefail
hold_file=$(readlink -f "$4")
# shellcheck source-path=SCRIPTDIR source=wine_ordinary_user.sh
. "$(dirname "$0")/wine_ordinary_user.sh"
printf old >expected-old
printf other >expected-other

# Fresh files around the name, then what CASE plants at it (PACKAGE: the
# run's package, for a link to it).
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
    link-to-package) as_user ln -s "$2" app.exe.installing ;;
  esac
}

failures=0
# CASE RUN PACKAGE STATUS TARGET_FILE NAME_AFTER: NAME_AFTER is "gone" or
# "link" (the planted link stays: a link to a directory can be neither
# removed as itself nor replaced under Wine, so the run fails).
check() {
  plant "$1" "$3"
  cp "$3" package-before
  local status=0
  as_user ./wine_run.sh package_extract.exe "$3" app.exe </dev/null || status=$?
  local problems=()
  [ "$status" -eq "$4" ] || problems+=("exit $status, expected $4")
  { [ -f app.exe ] && [ ! -L app.exe ] && cmp -s app.exe "$5"; } ||
    problems+=("app.exe is not a file holding $5")
  { [ -f other.txt ] && cmp -s other.txt expected-other; } || problems+=("other.txt changed")
  [ "$(cat dir/file 2>/dev/null)" = inside ] || problems+=("dir or its file changed")
  cmp -s "$3" package-before || problems+=("the package changed")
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

for planted in file read-only-file link-to-target link-to-other-file dangling-link \
  link-to-package; do
  check "$planted" "failing run" bad.pkg 1 expected-old gone
  check "$planted" "valid run" app.pkg 0 image.exe gone
done
check link-to-directory "failing run" bad.pkg 1 expected-old link
check link-to-directory "valid run" app.pkg 1 expected-old link

# package_tool create writes its package the same way.
plant link-to-other-file
as_user ln -s other.txt new.pkg.installing
if as_user ./wine_run.sh package_tool.exe create image.exe new.pkg >/dev/null </dev/null &&
  cmp -s other.txt expected-other && [ ! -L new.pkg.installing ] &&
  as_user ./wine_run.sh package_tool.exe verify new.pkg image.exe >/dev/null </dev/null; then
  echo "ok: package_tool create over a link to another file"
else
  echo "FAILED: package_tool create over a link to another file"
  failures=$((failures + 1))
fi

# What package_tool install says: REASON_PATTERN FORBIDDEN_PATTERN TARGET.
expect_reason() {
  local said
  said=$(as_user ./wine_run.sh package_tool.exe install app.pkg "$3" 2>&1 </dev/null || true)
  # shellcheck disable=SC2254 # the patterns are patterns
  case $said in
    $2) ;;
    $1)
      echo "ok: package_tool install: $said"
      return
      ;;
  esac
  echo "FAILED: package_tool install $3 said: $said"
  failures=$((failures + 1))
}

# The real reason, not an invented one.
plant link-to-directory
expect_reason "*cannot be removed*" "*Sharing violation*" app.exe

long_name=$(printf 'n%.0s' $(seq 245))
as_user sh -c "printf old >$long_name"
expect_reason "*temporary name would be too long*" "*not found*" "$long_name"

# A running program: a copy of hold_file.exe is the target, and runs.
cp "$hold_file" running.exe
printf held >held.txt
[ ${#run_as[@]} -eq 0 ] || chown 65534:65534 running.exe held.txt
as_user ./wine_run.sh running.exe held.txt run ready release </dev/null &
holder=$!
for _ in $(seq 300); do [ -e ready ] && break; sleep 0.1; done
expect_reason "*in use by a running program*" "" running.exe
as_user touch release
wait "$holder" || true

# A genuine permissions problem keeps the system's words: as an ordinary
# user, a target owned by root in a sticky directory may not be replaced.
if [ ${#run_as[@]} -ne 0 ]; then
  mkdir -m 1777 locked
  printf old >locked/app.exe
  expect_reason "*Access denied*" "*in use*" locked/app.exe
  cmp -s locked/app.exe expected-old || {
    echo "FAILED: locked/app.exe changed"
    failures=$((failures + 1))
  }
fi
[ "$failures" -eq 0 ]
