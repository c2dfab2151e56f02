# after.sh: booted again after the power cut, from the same disk.
. /mnt/host/lib.sh
set -u
check "after a power cut: the file is whole under its name" holds /root/pc/big big.bin
check "after a power cut: no .part of it is left" sh -c '! test -e /root/pc/big.part'
mark finished
