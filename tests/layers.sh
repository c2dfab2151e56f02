#!/bin/sh
# layers.sh SRC: the includes among the source files say who depends on
# whom, and they must form no circle; framepack's files include none of
# framecap's own headers. A file and its header are one node; packet.h is
# framing's.
set -eu
cd "$1"
node()
{
	n=${1%.*}
	[ "$n" = packet ] && n=framing
	echo "$n"
}
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for f in *.cpp *.h; do
	from=$(node "$f")
	sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f" | while read -r h; do
		echo "$from $(node "$h")"
	done
done > "$edges"
if ! tsort "$edges" > /dev/null; then
	echo "layers: the includes form a circle" >&2
	exit 1
fi
mine="actions cli framing input out run sig stats"
bad=0
for f in framepack.cpp pack.cpp pack.h; do
	for h in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f"); do
		case " $mine " in *" $(node "$h") "*)
			echo "layers: $f includes framecap's $h" >&2
			bad=1
			;;
		esac
	done
done
exit $bad
