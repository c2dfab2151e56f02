#!/bin/bash
# The bash completions: what each offers in each place.
# usage: completion.sh COMPLETION_DIR
set -u
dir=$1
. "$dir/framecap"
. "$dir/framepack"
fails=0

# complete FUNC WORD... : COMPREPLY for the last word, sorted, on one line.
complete_words() {
	local fn=$1
	shift
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	"$fn"
	printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
	local want=$1
	shift
	local got
	got=$(complete_words "$@")
	if [ "$got" != "$want" ]; then
		echo "FAIL: $* -> '$got', want '$want'"
		fails=$((fails + 1))
	fi
}

cd "$(mktemp -d)" || exit 1
mkdir dir1 dir2
: > file1

expect '-- --help --limit --once --stats --version -p -v' _framecap framecap -
expect '--limit' _framecap framecap --l
expect '--stats' _framecap framecap -v -p dir1 --s
expect 'dir1 dir2' _framecap framecap -p ''
expect 'dir1 dir2' _framecap framecap -v -p d
expect '' _framecap framecap --limit ''
expect 'dir1 dir2 file1' _framecap framecap --limit 60 ''
expect 'dir1 dir2 file1' _framecap framecap -- ''
expect '' _framecap framecap out.bin ''
expect '' _framecap framecap out.bin -
expect '--help --version -s' _framepack framepack -
expect '' _framepack framepack -s ''
expect 'file1' _framepack framepack f

[ "$fails" -eq 0 ] && echo "completion: all as expected"
exit "$fails"
