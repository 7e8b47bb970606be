#!/usr/bin/env bash
# UPDATER PACKAGE_EXTRACT PACKAGE_TOOL: the POSIX updater (examples/) run as
# an application runs it. The application starts it in the background and
# takes 700 ms to exit; the updater must wait for it, install (trying again
# only after exit 1), and start the program it was given with exactly its
# arguments. A stand-in installer returns chosen statuses and notes whether
# the application had ended when it ran.
set -euo pipefail
updater=$1 installer=$2 tool=$3
attempts=5  # updaterInstallAttempts in examples/updater.h

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# application UPDATER INSTALLER PACKAGE TARGET PROGRAM [ARG...]
cat >"$dir/application" <<'EOF'
#!/bin/sh
updater=$1
shift
"$updater" $$ "$@" </dev/null >/dev/null 2>&1 &
sleep 0.7
: >"$3.exited"
EOF
# record MARKER [ARG...]: the relaunched program writes its arguments.
cat >"$dir/record" <<'EOF'
#!/bin/sh
marker=$1
shift
printf '%s\0' "$@" >"$marker.partial"
mv "$marker.partial" "$marker"
EOF
# A stand-in for package_extract: PACKAGE holds the statuses of successive
# runs (k: killed by a signal), the last one repeated.
cat >"$dir/fake_installer" <<'EOF'
#!/bin/sh
log="$1.log"
runs=$(cat "$log" 2>/dev/null | wc -l)
if [ -e "$2.exited" ]; then echo run >>"$log"; else echo early >>"$log"; fi
statuses=$(cat "$1")
status=$(printf '%s' "$statuses" | cut -c$((runs + 1)))
[ -n "$status" ] || status=$(printf '%s' "$statuses" | tail -c 1)
[ "$status" = k ] && kill -KILL $$
exit "$status"
EOF
chmod +x "$dir/application" "$dir/record" "$dir/fake_installer"

awkward=("two words" "" 'say "hi"' 'back\slash' 'ends in\' $'new\nline' '*' '-x' 'Zürich')
{ printf 'MZ'; head -c 5000 /dev/urandom; } >"$dir/new image"

failures=0
check() {  # NAME FAKE_STATUSES (empty: the real installer) RUNS
  local name=$1 statuses=$2 runs=$3
  local case_dir="$dir/$name"
  local target="$case_dir/app dir/app" tools="$case_dir/tools dir" package="$case_dir/down loads/app 2.0.pkg"
  local marker="$case_dir/relaunched"
  mkdir -p "$(dirname "$target")" "$tools" "$(dirname "$package")"
  printf 'old version' >"$target"
  if [ -z "$statuses" ]; then
    cp "$installer" "$tools/package_extract"
    "$tool" create "$dir/new image" "$package" >/dev/null
  else
    cp "$dir/fake_installer" "$tools/package_extract"
    printf '%s' "$statuses" >"$package"
  fi

  "$dir/application" "$updater" "$tools/package_extract" "$package" "$target" \
    "$dir/record" "$marker" "${awkward[@]}"

  for _ in $(seq 1200); do [ -e "$marker" ] && break; sleep 0.05; done
  local problems=()
  [ -e "$marker" ] || problems+=("never relaunched")
  [ -e "$marker" ] && ! printf '%s\0' "${awkward[@]}" | cmp -s - "$marker" &&
    problems+=("relaunched with other arguments")
  if [ -z "$statuses" ]; then
    cmp -s "$dir/new image" "$target" || problems+=("target not replaced")
  else
    [ "$(cat "$target")" = "old version" ] || problems+=("target changed")
    [ "$(cat "$package.log")" = "$(yes run | head -n "$runs")" ] ||
      problems+=("installer runs: $(tr '\n' ' ' <"$package.log"), expected $runs after the application ended")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: ${problems[*]}"
    failures=$((failures + 1))
  fi
}

check "package_extract replaces the application" "" 1
check "exit 1 twice, then 0: retried until done" 110 3
check "exit 1 every time: tried a bounded number of times" 1 "$attempts"
check "exit 2, a caller's bug: never retried" 2 1
check "killed by a signal: not retried" k 1
[ "$failures" -eq 0 ]
