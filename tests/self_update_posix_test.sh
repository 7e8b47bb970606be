#!/usr/bin/env bash
# EXAMPLES PACKAGE_UPDATE PACKAGE_TOOL: the examples as a vendor uses them.
# They are configured and built on their own, outside this project (only a
# C compiler and CMake), with warnings as errors; then example_app, installed
# beside package_update in a directory whose name needs care, hands a
# package to it and exits, and package_update replaces it. (The new image
# is an "MZ" file, which Linux cannot run: its start fails, and the log
# says so.)
set -euo pipefail
examples=$1 updater=$2 tool=$3

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cmake -S "$examples" -B "$dir/build" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$dir/build" >/dev/null

app_dir="$dir/Example & Co (Äpp) \$HOME 'x'"
mkdir -p "$app_dir" "$dir/down loads"
cp "$dir/build/example_app" "$app_dir/example_app"
cp "$updater" "$app_dir/package_update"
{ printf 'MZ'; head -c 5000 /dev/urandom; } >"$dir/new image"
package="$dir/down loads/app 2.0 é.pkg"
"$tool" create "$dir/new image" "$package" >/dev/null

"$app_dir/example_app" --update "$package"

# package_update runs on after the application; its log's last line is the
# attempt to start the new version.
log="$package.log"
for _ in $(seq 1200); do
  [ "$(grep -c . "$log" 2>/dev/null || true)" -ge 4 ] && break
  sleep 0.05
done
failures=0
expect() {  # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
cat "$log"
expect "the application was replaced" cmp -s "$dir/new image" "$app_dir/example_app"
expect "installed at the first attempt" grep -q "] attempt 1 of 5: installed$" "$log"
expect "the outcome logged" grep -qF "] outcome: installed $package over $app_dir/example_app" "$log"
expect "the new version's start tried" grep -qF "] cannot start $app_dir/example_app: " "$log"
[ "$failures" -eq 0 ]
