#!/bin/sh
# The man pages name the version the programs say they are, and
# --version names the license.
# usage: docs.sh DOC_DIR FRAMECAP FRAMEPACK
set -u
doc=$1
shift
fails=0
for prog in "$@"; do
	name=$(basename "$prog")
	version=$("$prog" --version | sed -n '1s/^[a-z]* //p')
	if ! grep -q "^\.TH .* \"framecap $version\"" "$doc/$name.1"; then
		echo "FAIL: $doc/$name.1 does not name version $version"
		fails=$((fails + 1))
	fi
	if ! "$prog" --version | sed -n 2p | grep -q '^ISC License'; then
		echo "FAIL: $name --version does not name the license"
		fails=$((fails + 1))
	fi
done
[ "$fails" -eq 0 ] && echo "docs: all as expected"
exit "$fails"
