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

# Only root installs packages. Say so in one line before anything else
# fails in a way that points elsewhere (sudo: command not found, a failed
# index update).
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "$(basename "$0"): only root can install the missing Debian packages (${missing[*]}): run the command again as root, or through sudo" >&2
    exit 2
  fi
  as_root=(sudo)
fi
# sudo starts the command with a clean environment: hand the setting over.
as_root+=(env DEBIAN_FRONTEND=noninteractive)

. "$(dirname "$0")/progress.sh"
step "installing ${#missing[@]} Debian packages and what they need: ${missing[*]}"
# arm64 libraries (the aarch64 tests' zlib) come from Debian's multiarch archive.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
step "updating the package lists"
# A failed index update is reported; the install below may still work from
# the indexes already on the machine, and if it does not, it fails loudly.
if ! "${as_root[@]}" apt-get update -qq; then
  echo "warning: apt-get update failed; trying the package indexes already present" >&2
fi

# apt's own lines, boiled down: its summary (how many packages, the download
# size, the disk space) and a line every 50 packages downloaded and set up.
# Errors go to standard error, untouched.
apt_progress() {
  local line total=0 fetched=0 configured=0
  while IFS= read -r line; do
    case "$line" in
      *" newly installed, "*)
        # "U upgraded, N newly installed, ...": U + N packages to fetch and set up.
        total=$(sed -n 's/^\([0-9]*\) upgraded, \([0-9]*\) newly installed.*/\1 + \2/p' <<<"$line")
        total=$((${total:-0}))
        step "$line" ;;
      "Need to get "* | "After this operation, "* | "Fetched "*) step "$line" ;;
      Get:*)
        fetched=$((fetched + 1))
        [ $((fetched % 50)) -eq 0 ] && step "downloaded $fetched of $total packages" ;;
      "Setting up "*)
        configured=$((configured + 1))
        [ $((configured % 50)) -eq 0 ] && step "set up $configured of $total packages" ;;
    esac
  done
  step "set up $configured packages"
}
"${as_root[@]}" apt-get install -y -q -o Dpkg::Progress-Fancy=0 "${missing[@]}" | apt_progress
