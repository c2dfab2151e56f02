#!/bin/sh
# layers.sh SRC [CXX]: the source files are layered, and the layers hold.
#
# A file and its header are one node (packet.h is framing's); a node's
# includes say which nodes it stands on. Checked:
# - the includes form no circle;
# - framepack's files, and the files both programs share, include nothing
#   of framecap's own: every file that is neither is framecap's;
# - every call or use of a name defined in another file goes down the
#   includes: each file is compiled alone, and each name its object needs
#   must be defined by a node it reaches through its includes. A function
#   declared low and defined high, which the compiler would accept, fails.
set -eu
src=$1
cxx=${2:-c++}
shared="copy fmt io meta meter say sha signals tty wire"
pack="framepack pack"

cd "$src"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

node()
{
	n=${1%.*}
	[ "$n" = packet ] && n=framing
	echo "$n"
}

for f in *.cpp *.h; do
	from=$(node "$f")
	sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f" | while read -r h; do
		echo "$from $(node "$h")"
	done
done | sort -u > "$tmp/edges"
bad=0
if ! tsort "$tmp/edges" > /dev/null 2>&1; then
	echo "layers: the includes form a circle" >&2
	tsort "$tmp/edges" 2>&1 > /dev/null | sed 's/^/layers: /' >&2
	exit 1
fi

in_list()
{
	case " $2 " in *" $1 "*) return 0 ;; esac
	return 1
}

# Who may include whom: shared files only shared ones, framepack's files
# shared ones and their own.
while read -r from to; do
	if in_list "$from" "$shared" && ! in_list "$to" "$shared"; then
		echo "layers: $from, shared by both programs, includes $to" >&2
		bad=1
	fi
	if in_list "$from" "$pack" && ! in_list "$to" "$shared $pack"; then
		echo "layers: framepack's $from includes framecap's $to" >&2
		bad=1
	fi
done < "$tmp/edges"

# The nodes each node reaches through its includes, itself among them.
reach()
{
	seen=" $1 "
	todo=$1
	while [ -n "$todo" ]; do
		next=
		for n in $todo; do
			for m in $(sed -n "s/^$n //p" "$tmp/edges"); do
				case "$seen" in *" $m "*) ;; *)
					seen="$seen$m "
					next="$next $m"
					;;
				esac
			done
		done
		todo=$next
	done
	echo "$seen"
}

# Each file alone, and the names its object defines and needs.
for f in *.cpp; do
	o=$tmp/$(node "$f").o
	if ! "$cxx" -std=c++17 -O0 -c -DFRAMECAP_VERSION='"0"' "$f" -o "$o" 2> "$tmp/err"; then
		echo "layers: $f does not compile alone:" >&2
		cat "$tmp/err" >&2
		exit 1
	fi
	nm --defined-only -g "$o" | awk -v n="$(node "$f")" 'NF == 3 && $2 !~ /[VWvw]/ { print $3, n }'
done | sort > "$tmp/defined"
# Each program links its own files and the shared ones, and a name may be
# defined once in each.
for o in "$tmp"/*.o; do
	n=$(basename "$o" .o)
	reached=$(reach "$n")
	if in_list "$n" "$pack"; then
		mine="$shared $pack"
	else
		mine=
	fi
	nm -u "$o" | awk '{ print $NF }' | sort -u | join - "$tmp/defined" | while read -r sym at; do
		if [ -n "$mine" ]; then
			in_list "$at" "$mine" || continue
		else
			in_list "$at" "$pack" && continue
		fi
		case "$reached" in *" $at "*) ;; *)
			echo "layers: $n uses $(echo "$sym" | c++filt), defined by $at, which it does not include" >&2
			echo bad
			;;
		esac
	done
done > "$tmp/climbs"
[ -s "$tmp/climbs" ] && bad=1
[ "$bad" -eq 0 ] && echo "layers: no circle, framepack sees none of framecap, every call goes down"
exit "$bad"
