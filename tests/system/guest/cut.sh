# cut.sh: a file captured with --once; the host cuts the power the moment
# framecap says it has landed.
. /mnt/host/lib.sh
set -u
dpkg -i "$H/framecap.deb" > /dev/null || { fail "the package installs"; mark finished; exit; }
mark ready
within 30 test -c /dev/ttyUSB0 || fail "the adapter is seen"
mkdir -p /root/pc
framecap --line /dev/ttyUSB0 --once -p /root/pc big &
cap=$!
within 30 listening $cap || fail "framecap listens"
mark listening
if wait $cap; then
	mark landed
	sleep 600  # the power goes now
fi
fail "framecap --once: status $?"
mark finished
