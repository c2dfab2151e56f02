# box.sh: the capture box and --reconnect, with the real driver of a USB
# serial adapter that the host plugs in and pulls out. Each mark tells the
# host what it may do next.
. /mnt/host/lib.sh
set -u
dpkg -i "$H/framecap.deb" > /dev/null || { fail "the package installs"; mark finished; exit; }
mark ready
# As the README has it: the adapter's serial number, then the example rule
# with it, for that adapter alone.
within 30 test -c /dev/ttyUSB0 || fail "the adapter is seen"
serial=$(udevadm info -q property -n /dev/ttyUSB0 | sed -n 's/^ID_SERIAL=//p')
sed "s/FTDI_FT232R_USB_UART_A1B2C3D4/$serial/" "$BOX" > /etc/udev/rules.d/99-framecap.rules
udevadm control --reload
mark serial
await pulled
within 30 sh -c '! test -e /dev/ttyUSB0' || fail "the adapter goes"
mark unplugged

# The capture box: started by a plug, stopped by a pull.
unit=framecap@ttyUSB0.service
lib=/var/lib/framecap
# up WHEN MARK: the unit started by the host's plug, and its framecap
# listens on the line; then the host may send.
up() {
	check "$1: $unit starts" within 30 systemctl -q is-active "$unit"
	within 30 sh -c ". $H/lib.sh; listening \$(systemctl show -p MainPID --value $unit)" || fail "$1: the unit listens"
	mark "$2"
}
await plugged
up plug active
await sent
check "two files land verified under their names" within 120 sh -c ". $H/lib.sh; holds $lib/a.bin a.bin && holds $lib/b.bin b.bin"
check "nothing is left as .part" sh -c "! ls $lib | grep -q part"
mark landed
await pulled2
check "pull: $unit stops" within 30 sh -c "! systemctl -q is-active $unit"
mark stopped
await plugged2
up "plug again" active2
await sent2
check "a third file lands, the first two untouched" within 120 sh -c ". $H/lib.sh; holds $lib/c.bin c.bin && holds $lib/a.bin a.bin && holds $lib/b.bin b.bin"
mark landed2
# Pulled in the middle of a file and plugged straight back, as a loose
# connector does: what came stays NAME.part, never under the name, and a
# new unit takes the adapter, under whatever name the kernel gives it now.
within 120 at_least $lib/big.bin.part 200000 || fail "half a file comes to the unit"
old=$(systemctl show -p MainPID --value "$unit")
mark half
await yanked
check "pulled mid-file and plugged straight back: a new unit listens" within 60 sh -c ". $H/lib.sh; p=\$(box_pid); [ \$p != $old ] && listening \$p"
check "pulled mid-file: the half file is kept as .part, not under its name" sh -c "test -f $lib/big.bin.part && ! test -e $lib/big.bin"
mark active3
await sent3
check "... and the next file lands verified" within 120 holds $lib/d.bin d.bin
mark landed3
await pulled5
check "pull: the unit stops" within 30 sh -c ". $H/lib.sh; [ \$(box_pid) = 0 ]"
journalctl -u 'framecap@*' -o cat > "$H/journal.log"
check "the journal has a line for each file" sh -c "grep -q 'a.bin: .*verified' $H/journal.log && grep -q 'd.bin: .*verified' $H/journal.log && grep -q 'big.bin: .*incomplete' $H/journal.log"
rm /etc/udev/rules.d/99-framecap.rules
udevadm control --reload

# --reconnect with the real driver, by the adapter's by-id name. The host
# pulls the adapter out as the marks say, and sends the file again.
line=/dev/serial/by-id/usb-${serial}-if00-port0
mkdir -p /root/r
log=/root/r/log
# capture NAME: framecap takes one file as NAME, in the background.
capture() {
	framecap --line "$line" --reconnect --once -p /root/r "$1" > $log 2>&1 &
	cap=$!
}
# back N MARK: the line came back N times; then MARK.
back() {
	within 60 backs "$1" $log || fail "--reconnect: the line is there ($1)"
	mark "$2"
}
# ended MARK WHAT NAME SENT: framecap ended (MARK), with status 0, the
# line gone once at least, and NAME exactly the file SENT.
ended() {
	wait $cap
	st=$?
	mark "$1"
	cp $log "$H/$3.log"
	check "$2, status $st" sh -c "[ $st -eq 0 ] && . $H/lib.sh && holds /root/r/$3 $4 && grep -q 'line gone' $log"
}

# Pulled in the middle of a file.
capture big
mark started
back 1 back1
within 120 at_least /root/r/big.part 200000 || fail "--reconnect: half a file comes"
mark half2
back 2 back2
ended got "--reconnect: pulled mid-file and sent again: the file is exact" big big.bin

# Pulled before anything was sent.
capture small
mark started2
back 1 open2
back 2 back3
ended got2 "--reconnect: pulled before anything was sent, then sent: the file is exact" small a.bin
mark finished
