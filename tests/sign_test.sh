#!/usr/bin/env bash
# SOURCE_DIR [RUNNER...]: the release build's signing step, with a throwaway
# self-signed certificate made here. Builds package_extract.exe with
# windows-release and QEV_SIGN_* set, in a temporary directory; the signature
# must verify, and must fail for a copy with one byte changed. With RUNNER
# (e.g. "env WINEPREFIX=... wine"), the signed program must still run.
set -euo pipefail
source_dir=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout key.pem -out cert.pem \
  -subj "/CN=package_extract test signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" 2>/dev/null

if ! (cd "$source_dir" && cmake --preset windows-release -B "$work/build" \
  -DQEV_SIGN_CERTIFICATE="$work/cert.pem" -DQEV_SIGN_KEY="$work/key.pem" &&
  cmake --build "$work/build" --target package_extract) >build.log 2>&1; then
  tail -40 build.log
  echo "FAILED: the signed release build"
  exit 1
fi
exe=build/package_extract.exe

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

if osslsigncode verify -in "$exe" -CAfile cert.pem >verify.log 2>&1; then
  echo "ok: the built program's signature verifies"
else
  cat verify.log
  fail "the built program's signature does not verify"
fi

# One byte flipped in the middle of the file, inside the signed image.
cp "$exe" tampered.exe
offset=$(($(stat -c %s tampered.exe) / 2))
byte=$(od -An -tu1 -j "$offset" -N1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of=tampered.exe bs=1 seek="$offset" conv=notrunc status=none
if osslsigncode verify -in tampered.exe -CAfile cert.pem >/dev/null 2>&1; then
  fail "a copy with byte $offset changed still verifies"
else
  echo "ok: a copy with byte $offset changed fails verification"
fi

if [ $# -gt 0 ]; then
  status=0
  "$@" "$exe" </dev/null >/dev/null 2>&1 || status=$?
  # No arguments: usage, status 2.
  if [ "$status" -eq 2 ]; then echo "ok: the signed program runs"; else fail "the signed program exited $status"; fi
fi
[ "$failures" -eq 0 ]
