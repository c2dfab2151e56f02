#!/bin/sh
# run.sh BUILD: the capture box on a real system. A Debian guest under
# QEMU (TCG) gets the package built in BUILD and a USB serial adapter of
# QEMU's, whose far end is a socket here: connecting to it plugs the
# adapter in, closing it pulls it out. The guest runs a script from a
# folder shared with the host, and the two take turns by files there
# (g-NAME from the guest, h-NAME from the host). Each check is a PASS or
# FAIL line; the status is the number of FAILs.
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
deb=$(ls "$build"/framecap_*_amd64.deb 2> /dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no package in $build (make package)"; exit 1; }
sh "$here/image.sh" "$build/system" || { echo "FAIL: the guest could not be built"; exit 1; }
img=$build/system
work=$build/system-run
rm -rf "$work"
mkdir -p "$work/share" "$work/files"
share=$work/share
cp "$deb" "$share/framecap.deb"
cp "$here"/guest/*.sh "$share/"
head -c 300000 /dev/urandom > "$work/files/a.bin"
head -c 200000 /dev/urandom > "$work/files/b.bin"
head -c 100000 /dev/urandom > "$work/files/c.bin"
head -c 50000 /dev/urandom > "$work/files/d.bin"
head -c 1000000 /dev/urandom > "$work/files/big.bin"
(cd "$work/files" && sha256sum "$work"/files/*.bin > "$share/sums")
for f in "$work"/files/*.bin; do
	(cd "$work/files" && "$build/framepack" "${f##*/}" > "$f.fp") || { echo "FAIL: framepack ${f##*/}"; exit 1; }
done
fails=0
qemu=

say() { echo "system-test: $*"; }
failed() { echo "FAIL: $*"; fails=$((fails + 1)); }

# boot SCRIPT DISK: the guest, running SCRIPT, on DISK; in the background.
boot() {
	rm -f "$share"/g-* "$share"/h-* "$work/usb.sock"
	cp "$share/$1" "$share/guest.sh"
	qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nographic -no-reboot -monitor none \
		-kernel "$img/vmlinuz" -initrd "$img/initrd.img" -append "root=/dev/vda rw console=ttyS0 quiet" \
		-drive "file=$2,format=raw,if=virtio" \
		-virtfs "local,path=$share,mount_tag=host,security_model=none,id=host" \
		-device qemu-xhci,id=xhci -chardev "socket,id=usb0,path=$work/usb.sock,server=on,wait=off" \
		-device usb-serial,bus=xhci.0,port=1,serial=FRAMECAP1,chardev=usb0 \
		-serial "file:$work/console-$1.log" > "$work/qemu-$1.log" 2>&1 &
	qemu=$!
}

# The guest said NAME, within SECS seconds (300); false if it did not, or
# powered off first.
await() {
	n=$((${2:-300} * 10))
	until [ -e "$share/g-$1" ]; do
		kill -0 "$qemu" 2> /dev/null || return 1
		n=$((n - 1))
		[ "$n" -gt 0 ] || return 1
		sleep 0.1
	done
}
tell() { : > "$share/h-$1"; }

# The adapter: plugged in while a socat holds the socket, what goes to fd 3
# goes down the line; pulled out when that socat is gone. A pull waits
# for what was written to go down first; a yank does not.
plug() {
	rm -f "$work/usb.in"
	mkfifo "$work/usb.in"
	socat -u "PIPE:$work/usb.in" "UNIX-CONNECT:$work/usb.sock" &
	usb=$!
	exec 3> "$work/usb.in"
}
pull() {
	exec 3>&-
	wait "$usb" 2> /dev/null || :  # a yanked socat dies of it
}
yank() {
	kill "$usb" 2> /dev/null
	pull
}
# The streams are packed beforehand: the sender waits for the line
# as long as it takes.
send() { cat "$work/files/$1.fp" >&3 || { failed "$1 could not be sent"; return 1; }; }
# The same, in the background, for a file that the adapter is pulled from.
send_cut() { cat "$work/files/$1.fp" >&3 2> /dev/null & }

# step NAME: the guest got as far as NAME, or the run is given up.
step() {
	await "$1" && return 0
	failed "the guest did not get to '$1'"
	kill "$qemu" 2> /dev/null
	return 1
}

# The guest ends its run by powering off; its checks are then read.
finish() {
	wait "$qemu"
	cp "$share/guest.log" "$work/guest-$1.log" 2> /dev/null
	[ -e "$share/g-finished" ] || failed "the guest's script did not finish ($1)"
	if [ -f "$share/results" ]; then
		cat "$share/results"
		fails=$((fails + $(grep -c '^FAIL' "$share/results")))
		rm "$share/results"
	fi
}

started=$(date +%s)
say "1. the capture box, and --reconnect with the real driver"
cp --sparse=always "$img/disk.raw" "$work/disk.raw"
boot box.sh "$work/disk.raw"
if step ready; then
	plug
	step serial && pull && tell pulled &&
		step unplugged && plug && tell plugged &&
		step active && send a.bin && send b.bin && tell sent &&
		step landed && pull && tell pulled2 &&
		step stopped && plug && tell plugged2 &&
		step active2 && send c.bin && tell sent2 &&
		step landed2 && send_cut big.bin && step half && yank && plug && tell yanked &&
		step active3 && send d.bin && tell sent3 && step landed3 && pull && tell pulled5 &&
		step started && plug && step back1 && send_cut big.bin &&
		step half2 && yank && plug && step back2 && send big.bin &&
		step got && pull &&
		step started2 && plug && step open2 && yank && plug && step back3 && send a.bin &&
		step got2 && pull
	yank
fi
finish box.sh

say "2. a power cut right after a file landed"
cp --sparse=always "$img/disk.raw" "$work/disk.raw"
boot cut.sh "$work/disk.raw"
if step ready; then
	plug
	step listening && send big.bin
	if await landed; then
		kill -KILL "$qemu"  # the power goes
		wait "$qemu" 2> /dev/null
		echo "PASS: the power is cut the moment the file has landed"
	else
		failed "the file never landed"
		kill "$qemu" 2> /dev/null
		wait "$qemu" 2> /dev/null
	fi
	pull
fi
boot after.sh "$work/disk.raw"
finish after.sh

say "$(($(date +%s) - started)) seconds"
[ "$fails" -eq 0 ] && echo "system-test: all checks passed"
exit "$fails"
