#!/usr/bin/env bash
# Proves the README's two Quick start commands work from nothing: builds a
# minimal Debian 12 tree with debootstrap (from the Debian archive this
# machine's apt already uses), clones this repository's committed HEAD into
# it, and runs command 1 (scripts/demo.sh), then command 2 (scripts/test.sh)
# inside it with chroot, printing each one's result, time and the disk space
# the tree then takes. Command 1 runs first, so it cannot lean on anything
# command 2 installs. Before them, a user who is neither root nor has sudo
# must be told, in one line, to run the command as root or through sudo.
#   sudo scripts/fresh_debian_check.sh [WORKDIR]     (default /var/tmp/qev-fresh-debian)
# Slow (a Debian bootstrap, then every package and every test): not run by CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/qev-fresh-debian}
tree=$work/rootfs

[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap

# The archive this machine's apt installs bookworm from: the first enabled
# "deb" source for that suite, in deb822 .sources files, then in one-line
# sources.list files. No other: the check uses only what this machine trusts.
apt_dir=/etc/apt
bookworm_mirror() {
  local f
  for f in "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^[ \t]*#/ || !match($i, /^[A-Za-z-]+:/)) continue
          key = tolower(substr($i, 1, RLENGTH - 1)); value = " " substr($i, RLENGTH + 1) " "
          if (key == "types") types = value
          else if (key == "uris") uris = value
          else if (key == "suites") suites = value
          else if (key == "enabled") enabled = value
        }
        if (types ~ /[ \t]deb[ \t]/ && suites ~ /[ \t]bookworm[ \t]/ && enabled !~ /no/) {
          split(uris, u, " "); print u[1]; exit
        }
      }' "$f"
  done
  for f in "$apt_dir"/sources.list "$apt_dir"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # Options in brackets ([arch=amd64 signed-by=...]) come before the URI.
    sed 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }'
  done
}
mirror=$(bookworm_mirror | head -n1)
if [ -z "$mirror" ]; then
  echo "no Debian 12 (bookworm) archive in this machine's apt configuration" \
    "($apt_dir/sources.list.d/*.sources, $apt_dir/sources.list, $apt_dir/sources.list.d/*.list):" \
    "add one, then run this again" >&2
  exit 2
fi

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
# What the tree takes on disk (apt's downloaded archives included).
disk_use() { du -sxh "$tree" | cut -f1; }
echo "== the fresh tree takes $(disk_use)"

# As nobody, with everything still missing and no sudo in the tree: one line
# on standard error, exit 2, nothing else.
mkdir -p "$tree/tmp/qev-scripts"
cp "$root"/scripts/*.sh "$tree/tmp/qev-scripts/"
chmod -R a+rX "$tree/tmp/qev-scripts"
nonroot_status=0
chroot --userspec=65534:65534 "$tree" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
  bash /tmp/qev-scripts/install_deps.sh --build-only </dev/null >"$work/nonroot.out" 2>"$work/nonroot.err" ||
  nonroot_status=$?
echo "== install_deps.sh as a user without root or sudo: exit $nonroot_status"
sed 's/^/   | /' "$work/nonroot.out" "$work/nonroot.err"
if [ "$nonroot_status" -ne 2 ] || [ -s "$work/nonroot.out" ] || [ "$(wc -l <"$work/nonroot.err")" -ne 1 ] ||
  ! grep -q 'as root, or through sudo' "$work/nonroot.err"; then
  echo "== FAILED: expected exit 2 and one line saying to run as root or through sudo"
  status=1
fi

run() {
  local name=$1 command=$2 start rc=0
  echo "== $name: $command"
  start=$(date +%s)
  chroot "$tree" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI=true bash -c "cd /root/project && $command" </dev/null >"$work/$name.log" 2>&1 || rc=$?
  tail -12 "$work/$name.log" | sed 's/^/   | /'
  echo "== $name: exit $rc in $(($(date +%s) - start)) s (full log: $work/$name.log)"
  echo "== the tree now takes $(disk_use)"
  [ $rc -eq 0 ] || status=1
}
run command1 scripts/demo.sh
run command2 scripts/test.sh
exit $status
