# lib.sh: what the guest's scripts share, sourced by them.
H=/mnt/host
BOX=/usr/share/doc/framecap/examples/99-framecap.rules

pass() { echo "PASS: $*" >> "$H/results"; }
fail() { echo "FAIL: $*" >> "$H/results"; }
check() { # check WHAT CMD...: a pass or fail line for WHAT
	what=$1
	shift
	if "$@"; then pass "$what"; else fail "$what"; fi
}
mark() { : > "$H/g-$1"; }
# within SECS CMD...: CMD comes true within SECS seconds
within() {
	n=$(($1 * 10))
	shift
	until "$@"; do
		n=$((n - 1))
		[ "$n" -gt 0 ] || return 1
		sleep 0.1
	done
}
host_said() { [ -e "$H/h-$1" ]; }
await() { within "${2:-300}" host_said "$1"; }
# The digest the host sent of a file, and whether path has it.
sum_of() { sed -n "s/^\([0-9a-f]*\)  .*\/$1\$/\1/p" "$H/sums"; }
holds() { [ -f "$1" ] && [ "$(sha256sum < "$1" | cut -c1-64)" = "$(sum_of "$2")" ]; }
# at_least PATH N: PATH holds N bytes or more.
at_least() { [ "$(stat -c %s "$1" 2> /dev/null || echo 0)" -ge "$2" ]; }
# listening PID: PID has the adapter open and waits on it, so what comes
# now is read at the line's settings (what came before they were set is
# thrown away). The wait is a read or a poll of some kind.
listening() {
	held=
	for f in "/proc/$1/fd"/*; do
		case $(readlink "$f") in /dev/ttyUSB*) held=1 ;; esac
	done
	[ -n "$held" ] || return 1
	case $(cut -d' ' -f1 "/proc/$1/syscall" 2> /dev/null) in
	0 | 7 | 23 | 270 | 271) ;;
	*) return 1 ;;
	esac
}
# backs N LOG: framecap's LOG says the line came back N times.
backs() { [ "$(grep -c 'line back' "$2" 2> /dev/null)" -ge "$1" ]; }
# The main process of the framecap@ unit that is active, or 0.
box_pid() {
	u=$(systemctl list-units --plain --no-legend --state=active 'framecap@*' | cut -d' ' -f1 | head -n 1)
	if [ -n "$u" ]; then systemctl show -p MainPID --value "$u"; else echo 0; fi
}
