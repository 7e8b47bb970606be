#!/usr/bin/env bash
# EXE: fails unless the executable imports only DLLs that ship with Windows.
set -euo pipefail
dlls=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports:" $dlls
for dll in $dlls; do
  case "$dll" in
    kernel32.dll|msvcrt.dll) ;;
    *) echo "unexpected import: $dll"; exit 1 ;;
  esac
done
