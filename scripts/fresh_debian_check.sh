#!/usr/bin/env bash
# Proves the README's two Quick start commands work from nothing: builds a
# minimal Debian 12 tree with debootstrap (from the Debian archive this
# machine's apt already uses), clones this repository's committed HEAD into
# it, and runs command 1 (scripts/demo.sh), then command 2 (scripts/test.sh)
# inside it with chroot, printing each one's result and time. Command 1 runs
# first, so it cannot lean on anything command 2 installs.
#   sudo scripts/fresh_debian_check.sh [WORKDIR]     (default /var/tmp/qev-fresh-debian)
# Slow (a Debian bootstrap, then every package and every test): not run by CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/qev-fresh-debian}
tree=$work/rootfs

[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap

# The mirror this machine's apt uses (deb822 or one-line format).
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -m1 '/debian/\?$' || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

unmount_all() {
  for m in dev/shm dev/pts dev sys proc; do
    mountpoint -q "$tree/$m" && umount -l "$tree/$m"
  done
  return 0
}
trap unmount_all EXIT
[ -d "$tree" ] && unmount_all
rm -rf "$work"
mkdir -p "$work"

echo "== debootstrap bookworm (minbase + git) from $mirror"
start=$(date +%s)
debootstrap --variant=minbase --include=git,ca-certificates bookworm "$tree" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log"; exit 1; }
echo "   done in $(($(date +%s) - start)) s"

# The same archive, suites and security updates as this machine.
if ls /etc/apt/sources.list.d/debian.sources >/dev/null 2>&1; then
  cp /etc/apt/sources.list.d/debian.sources "$tree/etc/apt/sources.list.d/"
  : >"$tree/etc/apt/sources.list"
fi
cp /etc/resolv.conf "$tree/etc/resolv.conf"
mount -t proc proc "$tree/proc"
mount --rbind /sys "$tree/sys"
mount --bind /dev "$tree/dev"
mount --bind /dev/pts "$tree/dev/pts"
mount -t tmpfs tmpfs "$tree/dev/shm"

git clone -q --no-hardlinks "$root" "$tree/root/project"
echo "== cloned $(git -C "$root" rev-parse --short HEAD) into the fresh tree"

status=0
run() {
  local name=$1 command=$2 start rc=0
  echo "== $name: $command"
  start=$(date +%s)
  chroot "$tree" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI=true bash -c "cd /root/project && $command" </dev/null >"$work/$name.log" 2>&1 || rc=$?
  tail -12 "$work/$name.log" | sed 's/^/   | /'
  echo "== $name: exit $rc in $(($(date +%s) - start)) s (full log: $work/$name.log)"
  [ $rc -eq 0 ] || status=1
}
run command1 scripts/demo.sh
run command2 scripts/test.sh
exit $status
