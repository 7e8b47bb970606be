#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   scripts/install_deps.sh               everything the README's test command runs
#   scripts/install_deps.sh --build-only  what configuring and building the native
#                                         programs needs (the demo)
#   scripts/install_deps.sh --release     what the release workflows need
set -euo pipefail

# Configuring the native preset finds GoogleTest and zlib (the tests' oracle)
# even when only the programs are built.
packages=(cmake ninja-build g++ libgtest-dev zlib1g-dev)
release=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64  # windows-release: the .exe files
  dpkg-dev  # dpkg-shlibdeps: the .deb's versioned Depends
  fakeroot  # archive entries owned by root, whoever packs them
  git       # the archives' timestamps: the last commit's
  osslsigncode  # signing the .exe files, when a certificate is configured
)
if [ "${1:-}" = "--release" ]; then
  packages+=("${release[@]}")
elif [ "${1:-}" != "--build-only" ]; then
  packages+=(
    "${release[@]}"
    lintian                      # checks the release .deb
    googletest libbenchmark-dev  # the MinGW GoogleTest build; crc32_bench
    strace                       # fault injection
    clang libclang-rt-14-dev     # the libFuzzer preset
    libz-mingw-w64-dev wine wine64  # the .exe files' tests
    openssl                      # the signing test's throwaway certificate
    time bc                      # bench/install_bench.sh
    util-linux                   # setpriv and flock(1), used by the POSIX hostile-environment tests
    acl libcap2-bin e2fsprogs    # setfacl/getfacl, setcap/getcap, chattr: what a new file keeps
    fuse3 libfuse3-dev pkg-config  # power_loss_test: its FUSE file system that forgets
    g++-aarch64-linux-gnu qemu-user zlib1g-dev:arm64  # the aarch64 preset, its tests under qemu
    g++-s390x-linux-gnu          # big_endian_test: the programs built for s390x, run under qemu
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# arm64 libraries (the aarch64 tests' zlib) come from Debian's multiarch archive.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
# A failed index update is reported; the install below may still work from
# the indexes already on the machine, and if it does not, it fails loudly.
if ! $sudo apt-get update -qq; then
  echo "warning: apt-get update failed; trying the package indexes already present" >&2
fi
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
