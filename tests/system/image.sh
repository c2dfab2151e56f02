#!/bin/sh
# image.sh DIR: the Debian guest of the system test in DIR, built with
# mmdebstrap from apt's own sources, and kept while its recipe (this file
# and the guest's files) stays the same: DIR/vmlinuz, DIR/initrd.img and
# DIR/disk.raw, a root file system that never runs but as a copy.
set -eu
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
recipe=$(cat "$here/image.sh" "$here/guest/systemtest.service" | sha256sum | cut -c1-16)
if [ -f "$dir/recipe" ] && [ "$(cat "$dir/recipe")" = "$recipe" ]; then
	echo "image: $dir is up to date"
	exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
root=$dir/root
# The same suites and mirror as the host's apt: nothing else is reached.
sources=$(ls /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2> /dev/null | head -n 1)
mmdebstrap --variant=apt --include=linux-image-amd64,systemd-sysv,udev,kmod,libssl3 \
	--customize-hook='echo guest > "$1/etc/hostname"' \
	--customize-hook='printf "/dev/vda / ext4 defaults 0 1\nhost /mnt/host 9p trans=virtio,version=9p2000.L,msize=262144 0 0\n" > "$1/etc/fstab"' \
	--customize-hook='mkdir -p "$1/mnt/host"' \
	--customize-hook="cp '$here/guest/systemtest.service' \"\$1/etc/systemd/system/\"" \
	--customize-hook='chroot "$1" systemctl enable systemtest.service' \
	--customize-hook='chroot "$1" systemctl mask getty@tty1.service serial-getty@ttyS0.service' \
	bookworm "$root" "$sources"
cp "$root"/boot/vmlinuz-* "$dir/vmlinuz"
cp "$root"/boot/initrd.img-* "$dir/initrd.img"
mke2fs -q -t ext4 -d "$root" -F "$dir/disk.raw" 2G
rm -rf "$root"
echo "$recipe" > "$dir/recipe"
echo "image: built in $dir"
