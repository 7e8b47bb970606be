#!/usr/bin/env bash
# EXE [FUNCTION...]: fails unless the executable imports only DLLs that ship
# with Windows, and imports each FUNCTION named.
set -euo pipefail
exe=$1
shift
table=$(x86_64-w64-mingw32-objdump -p "$exe")
dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$table" | tr 'A-Z' 'a-z' | sort -u)
echo "imports:" $dlls
for dll in $dlls; do
  case "$dll" in
    kernel32.dll|msvcrt.dll) ;;
    *) echo "unexpected import: $dll"; exit 1 ;;
  esac
done
for function in "$@"; do
  # Import lines read "<hint-rva> <ordinal> <name>".
  if ! grep -Eq "^\s+[0-9a-f]+\s+[0-9]+\s+$function\$" <<<"$table"; then
    echo "missing import: $function"
    exit 1
  fi
  echo "imports $function"
done
