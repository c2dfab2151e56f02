// actions.cpp: what the capture does with each framed packet, and the log.
#include "actions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "cli.h"
#include "fmt.h"
#include "io.h"
#include "out.h"
#include "packet.h"
#include "say.h"
#include "sig.h"
#include "stats.h"

namespace {

// The log, gathered here and written in large pieces, and at the latest
// before we wait for input. When the input is a line that must be read on
// whatever the log's reader does, the log may fall behind by up to the
// whole buffer; past that, lines are dropped and counted.
char lbuf[1 << 20];
std::size_t lcap = 1 << 14;  // the part of it in use
std::size_t lhead;           // first byte not yet written
std::size_t llen;
bool lag;                    // the log may fall behind
std::uint64_t dropped;       // log lines dropped since the last said

constexpr std::size_t longest = 64;  // longer than any log line

void flush_log(bool wait);

// Standard output failed. A reader that went away just ends the log; any
// other failure is worth a message and the exit status. The capture goes on
// while there is a file to write.
void lost_log(int err)
{
	if (err != EPIPE)
		warn("standard output", err);
	verbose = false;
}

// Room for a line, or nullptr when the log is that far behind. Behind, what
// is written is moved out of the way, keeping the byte before it: whether a
// line was cut there still shows.
[[gnu::noinline]] char *more_room()
{
	flush_log(!lag);
	if (lcap - llen < longest && lhead > 1) {
		std::memmove(lbuf, lbuf + lhead - 1, llen - lhead + 1);
		llen -= lhead - 1;
		lhead = 1;
	}
	if (lcap - llen < longest) {
		dropped++;
		return nullptr;
	}
	return lbuf + llen;
}

inline char *room()
{
	return lcap - llen >= longest ? lbuf + llen : more_room();
}

void logged(char *end)
{
	llen = static_cast<std::size_t>(end - lbuf);
}

// "TYPE length: n check: c"
template <std::size_t n> void say(const char (&type)[n])
{
	char *p = room();
	if (!p)
		return;
	p = text(p, type);
	p = text(dec(p, static_cast<std::uint64_t>(pk.length)), " check: ");
	p = dec(p, pk.check);
	*p++ = '\n';
	logged(p);
}

// A check byte out of sequence: counted against the run and the file, and
// logged under -v. Kept out of line, as it is rare.
[[gnu::noinline]] void missed(int want)
{
	tally.broken++;
	if (cur.begun)
		cur.broke = true;
	char *p;
	if (verbose && (p = room())) {
		p = text(p, "PACKET OUT OF SEQUENCE: Expected:");
		p = text(dec(p, static_cast<std::uint64_t>(want)), " Saw:");
		p = dec(p, pk.check);
		*p++ = '\n';
		logged(p);
	}
}

// TRAILER and DATA packets carry the previous packet's check byte plus one.
void sequence()
{
	int want = (prev + 1) & 0xFF;
	if (want != pk.check)
		missed(want);
}

// What is said of a file that ended comes after its log lines.
void verdict()
{
	flush_log(!lag);
	out_tell();
}

}  // namespace

void act()
{
	tally.packets++;
	tally.payload += static_cast<std::uint64_t>(pk.length);
	if (pk.type == pk_data) {  // the most, by far
		tally.datas++;
		if (verbose)
			say("DATA length: ");
		if (outfile >= 0 || ((each || names) && out_next()))
			out_put(pk.pay, static_cast<std::size_t>(pk.length));
		sequence();
		return;
	}
	switch (pk.type) {
	case pk_header:
		if (verbose)
			say("HEADER length: ");
		if (out_header(pk.pay, static_cast<std::size_t>(pk.length)))
			verdict();  // on the file it ended
		break;
	case pk_trailer:
		if (verbose)
			say("TRAILER length: ");
		sequence();
		tally.trailer = true;
		out_trailer(pk.pay, static_cast<std::size_t>(pk.length));
		out_close(true);  // later DATA goes nowhere, or, with --each, to the next file
		if (once || each)
			verdict();
		if (once)
			once_done();
		break;
	case pk_keyin:
		if (verbose)
			say("KEY IN length: ");
		break;
	}
}

// A write cut short by a signal is taken up again once it is handled. The
// summary SIGUSR1 asks for goes out between whole lines, as standard error
// may be the same pipe: a line cut short is finished first.
namespace {

// What the log holds, to standard output: all of it, or, without wait, what
// goes without waiting for the reader.
void flush_log(bool wait)
{
	if (lhead < llen && verbose)
		before_log();
	auto mid_line = [] { return lhead > 0 && lbuf[lhead - 1] != '\n'; };
	while (lhead < llen && verbose) {
		bool mid = mid_line();
		std::size_t end = llen;
		if (mid)
			end = static_cast<std::size_t>(
				static_cast<char *>(std::memchr(lbuf + lhead, '\n', llen - lhead)) - lbuf + 1);
		lhead += put_all(1, lbuf + lhead, end - lhead, mid ? ending : signal_pending, wait ? -1 : 0);
		if (lhead == end)
			continue;
		if (errno == ETIMEDOUT)
			return;  // the reader is behind; the rest waits
		if (!signal_pending())
			lost_log(errno);
		else if (ending() || !mid_line())
			take_signals();
	}
	lhead = llen = 0;
	if (dropped && verbose) {
		std::string text = std::to_string(dropped) + " log lines dropped while it was not read";
		dropped = 0;
		note("standard output", text, ending);
	}
}

}  // namespace

void log_lag()
{
	own_pipe(1, O_WRONLY);
	lag = true;
	lcap = sizeof lbuf;
}

bool log_behind()
{
	return lhead < llen && verbose;
}

void log_push()
{
	flush_log(!lag);
}

void log_write()
{
	flush_log(true);
}
