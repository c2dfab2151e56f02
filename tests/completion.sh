#!/bin/bash
# The bash completions: what each offers in each place, with bash-completion's
# own helpers loaded when it is installed, and without.
# usage: completion.sh COMPLETION_DIR
set -u
dir=$(cd "$1" && pwd)
fails=0

# complete FUNC WORD... : COMPREPLY for the last word, sorted, one word a
# line joined by |.
complete_words() {
	local fn=$1
	shift
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMP_LINE="$*"
	COMP_POINT=${#COMP_LINE}
	COMPREPLY=()
	"$fn"
	printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|' | sed 's/|$//'
}

expect() {
	local want=$1
	shift
	local got
	got=$(complete_words "$@")
	if [ "$got" != "$want" ]; then
		echo "FAIL ($with): $* -> '$got', want '$want'"
		fails=$((fails + 1))
	fi
}

checks() {
	local all='--|--each|--exec|--help|--idle|--json|--limit|--line|--names|--once|--progress|--reconnect|--speed|--stats|--timestamps|--version|-h|-p|-v'
	local long='--each|--exec|--help|--idle|--json|--limit|--line|--names|--once|--progress|--reconnect|--speed|--stats|--timestamps|--version'
	expect "$all" _framecap framecap -
	expect '--limit|--line' _framecap framecap --li
	expect '--speed|--stats' _framecap framecap -v -p dir1 --s
	expect '--json' _framecap framecap --j
	expect '--timestamps' _framecap framecap out.bin --t
	expect 'dir1|dir2|my dir' _framecap framecap -p ''
	expect 'dir1|dir2' _framecap framecap -v -p d
	expect '' _framecap framecap --limit ''
	expect '' _framecap framecap --idle ''
	expect '' _framecap framecap --exec ''
	expect 'dir1|dir2|my dir' _framecap framecap --exec 'cmd -v' -p ''
	expect '115200|1152000' _framecap framecap --speed 1152
	expect 'auto' _framecap framecap --speed a
	expect 'dir1|dir2|file1|my dir|my file.bin' _framecap framecap --limit 60 ''
	expect 'dir1|dir2|file1|my dir|my file.bin' _framecap framecap -- ''
	expect 'my dir|my file.bin' _framecap framecap my
	expect 'inner file|inside' _framecap framecap -p 'my dir' ''
	expect 'inner file|inside' _framecap framecap -p "'my dir'" ''
	expect 'inner file|inside' _framecap framecap -p '"my dir"' ''
	expect 'inner file|inside' _framecap framecap -p 'my\ dir' ''
	expect 'inner file' _framecap framecap -v -p dir1 -p 'my dir' inn
	# After the name: long options still, and nothing else.
	expect '' _framecap framecap out.bin ''
	expect "$long" _framecap framecap out.bin -
	expect '--once' _framecap framecap out.bin --on
	expect '' _framecap framecap out.bin -- -
	expect '' _framecap framecap -- --once -
	expect '--help|--line|--plain|--progress|--reconnect|--speed|--version|-h|-s' _framepack framepack -
	expect '' _framepack framepack -s ''
	expect '9600' _framepack framepack --speed 96
	expect 'file1' _framepack framepack f
	expect 'my dir|my file.bin' _framepack framepack my
}

cd "$(mktemp -d)" || exit 1
mkdir dir1 dir2 'my dir' 'my dir/inside'
: > file1
: > 'my file.bin'
: > 'my dir/inner file'

for with in plain bash-completion; do
	if [ "$with" = bash-completion ]; then
		[ -r /usr/share/bash-completion/bash_completion ] || continue
		# shellcheck disable=SC1091
		. /usr/share/bash-completion/bash_completion
	fi
	. "$dir/framecap"
	. "$dir/framepack"
	checks
done

[ "$fails" -eq 0 ] && echo "completion: all as expected"
exit "$fails"
