#!/usr/bin/env bash
# EXPECTED COMMAND...: runs COMMAND and fails unless its standard output is
# exactly the content of the file EXPECTED (the difference is shown).
set -euo pipefail
expected=$1
shift
actual=$("$@")
if ! diff -u "$expected" <(printf '%s\n' "$actual"); then
  echo "unexpected output from: $*"
  exit 1
fi
printf '%s\n' "$actual"
