# shellcheck shell=bash
# Sourced by the scripts that run the Windows programs under Wine as an
# ordinary user: as root, Wine opens a read-only file anyway. With
# PACKAGE_EXTRACT_EXE PACKAGE_TOOL_EXE WINE_RUN as $1 $2 $3, it makes a work
# directory ($work, removed on exit) holding package_extract.exe,
# package_tool.exe, wine_run.sh and a valid app.pkg, owned by the user that
# `as_user` runs a command as (nobody when run as root, else the caller),
# with a Wine prefix of its own, and changes into it.
work=$(mktemp -d)
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
as_user() { "${run_as[@]}" env HOME="$work" WINEPREFIX="$work/prefix" WINEDEBUG=-all "$@"; }
cleanup() {
  as_user wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cp "$1" "$work/package_extract.exe"
cp "$2" "$work/package_tool.exe"
# Copied too: the ordinary user may not reach the source tree.
cp "$3" "$work/wine_run.sh"
cp "$2" "$work/image.exe" # any file that starts with "MZ" will do as the image
printf 'not a package' >"$work/bad.pkg"
[ ${#run_as[@]} -eq 0 ] || chown -R 65534:65534 "$work"
cd "$work" || exit 1
as_user ./wine_run.sh package_tool.exe create image.exe app.pkg >/dev/null </dev/null
