// actions.cpp: what the capture does with each framed packet, and the output
// file and log behind it.
#include "packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "io.h"

namespace {

// Payloads gather here and go to the file in whole, aligned pieces. The
// buffer's index is the file offset modulo its size, so a piece pushed out
// early, before waiting for input, leaves the later writes aligned.
constexpr std::size_t ocap = 1 << 16;
alignas(4096) unsigned char obuf[ocap];
std::size_t ohead;  // first byte not yet written
std::size_t otail;  // end of the bytes held

// The log, gathered here and written in large pieces, and at the latest
// before we wait for input.
char lbuf[1 << 14];
std::size_t lhead;  // first byte not yet written
std::size_t llen;

bool dropped;  // the output file failed and was let go

// The output file failed: drop it and go on with the log, if there is one.
void drop(int err)
{
	warn(path.c_str(), err);
	close(outfile);
	outfile = -1;
	ohead = otail = 0;
	dropped = true;
	if (!verbose && !saving)
		quit();  // nothing left to serve
}

// Write what the buffer holds.
void drain()
{
	while (ohead < otail) {
		ohead += put_all(outfile, obuf + ohead, otail - ohead, attention);
		if (ohead == otail)
			break;
		if (!attention())
			return drop(errno);
		on_signals();
	}
	if (otail == ocap)
		ohead = otail = 0;
}

void put(const unsigned char *p, std::size_t n)
{
	while (n > 0 && outfile >= 0) {
		std::size_t k = std::min(n, ocap - otail);
		copy(obuf + otail, p, k);
		otail += k;
		p += k;
		n -= k;
		if (otail == ocap)
			drain();
	}
}

// Standard output failed. A reader that went away just ends the log; any
// other failure is worth a message and the exit status. The capture goes on
// while there is a file to write.
void lost_log(int err)
{
	if (err != EPIPE)
		warn("standard output", err);
	verbose = false;
	if (dropped && !saving)
		quit();  // nothing left to serve
}

void log_out()
{
	while (lhead < llen && verbose) {
		lhead += put_all(1, lbuf + lhead, llen - lhead, attention);
		if (lhead == llen)
			break;
		if (!attention())
			lost_log(errno);
		else
			on_signals();
	}
	lhead = llen = 0;
}

__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...)
{
	constexpr std::size_t line = 64;  // longer than any log line
	if (sizeof lbuf - llen < line)
		log_out();
	std::va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(lbuf + llen, line, fmt, ap);
	va_end(ap);
	if (n > 0)
		llen += std::min(static_cast<std::size_t>(n), line - 1);
}

bool trailer;  // the first TRAILER came
bool broken;   // a packet up to it broke the sequence

// TRAILER and DATA packets carry the previous packet's check byte plus one.
void sequence()
{
	int want = (prev + 1) & 0xFF;
	if (want == pk.check)
		return;
	if (!trailer)
		broken = true;
	if (verbose)
		say("PACKET OUT OF SEQUENCE: Expected:%d Saw:%d\n", want, pk.check);
}

}  // namespace

void act()
{
	switch (pk.type) {
	case pk_header:
		if (verbose)
			say("HEADER length: %d check: %d\n", pk.length, pk.check);
		break;
	case pk_trailer:
		if (verbose)
			say("TRAILER length: %d check: %d\n", pk.length, pk.check);
		sequence();
		trailer = true;
		close_out();  // for good: later DATA goes nowhere
		if (once)
			quit();
		break;
	case pk_keyin:
		if (verbose)
			say("KEY IN length: %d check: %d\n", pk.length, pk.check);
		break;
	case pk_data:
		if (verbose)
			say("DATA length: %d check: %d\n", pk.length, pk.check);
		put(pk.payload, static_cast<std::size_t>(pk.length));
		sequence();
		break;
	}
}

bool complete()
{
	return trailer && !broken;
}

void flush()
{
	if (outfile >= 0)
		drain();
	log_out();
}

void close_out()
{
	if (outfile < 0)
		return;
	drain();
	if (outfile >= 0 && close(outfile) != 0)
		warn(path.c_str(), errno);
	outfile = -1;
	ohead = otail = 0;
}
