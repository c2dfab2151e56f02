// actions.cpp: what the capture does with each framed packet, and the output
// file and log behind it.
#include "packet.h"

#include <algorithm>
#include <array>
#include <cerrno>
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
		std::size_t k = put_all(outfile, obuf + ohead, otail - ohead, attention);
		ohead += k;
		tally.written += k;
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
	if (n < ocap - otail) {  // most packets: room to spare
		copy(obuf + otail, p, n);
		otail += n;
		return;
	}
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

// The digits of 0 to 999, looked up: every log line has two such numbers.
struct digits {
	char d[3];
	unsigned char n;
};

constexpr std::array<digits, 1000> small = [] {
	std::array<digits, 1000> t{};
	for (int v = 0; v < 1000; v++) {
		digits &e = t[static_cast<std::size_t>(v)];
		e.n = v < 10 ? 1 : v < 100 ? 2 : 3;
		for (int i = e.n - 1, x = v; i >= 0; i--, x /= 10)
			e.d[i] = static_cast<char>('0' + x % 10);
	}
	return t;
}();

// Decimal digits of v at p, which has room for three more than they take;
// returns their end.
char *dec(char *p, std::uint64_t v)
{
	if (v < small.size()) {
		std::memcpy(p, small[v].d, 3);
		return p + small[v].n;
	}
	char tmp[20];
	int n = 0;
	do
		tmp[n++] = static_cast<char>('0' + v % 10);
	while ((v /= 10) != 0);
	while (n > 0)
		*p++ = tmp[--n];
	return p;
}

template <std::size_t n> char *text(char *p, const char (&s)[n])
{
	std::memcpy(p, s, n - 1);
	return p + n - 1;
}

// Log lines are put together by hand: printf's machinery would cost several
// times the rest of what a small packet takes.
constexpr std::size_t longest = 64;  // longer than any log line

char *room()
{
	if (sizeof lbuf - llen < longest)
		log_out();
	return lbuf + llen;
}

void logged(char *end)
{
	llen = static_cast<std::size_t>(end - lbuf);
}

// "TYPE length: n check: c"
template <std::size_t n> void say(const char (&type)[n])
{
	char *p = text(room(), type);
	p = text(dec(p, static_cast<std::uint64_t>(pk.length)), " check: ");
	p = dec(p, pk.check);
	*p++ = '\n';
	logged(p);
}

// A check byte out of sequence: counted, and logged under -v. Kept out of
// line, as it is rare.
[[gnu::noinline]] void broken(int want)
{
	tally.broken++;
	if (verbose) {
		char *p = text(room(), "PACKET OUT OF SEQUENCE: Expected:");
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
		broken(want);
}

}  // namespace

counts tally;

void act()
{
	tally.packets++;
	tally.payload += static_cast<std::uint64_t>(pk.length);
	if (pk.type == pk_data) {  // the most, by far
		tally.datas++;
		if (verbose)
			say("DATA length: ");
		if (outfile >= 0)
			put(pk.pay, static_cast<std::size_t>(pk.length));
		sequence();
		return;
	}
	switch (pk.type) {
	case pk_header:
		if (verbose)
			say("HEADER length: ");
		break;
	case pk_trailer:
		if (verbose)
			say("TRAILER length: ");
		sequence();
		if (!tally.trailer) {
			tally.trailer = true;
			tally.broken_before = tally.broken;
		}
		close_out();  // for good: later DATA goes nowhere
		if (once)
			quit();
		break;
	case pk_keyin:
		if (verbose)
			say("KEY IN length: ");
		break;
	}
}

bool complete()
{
	return tally.trailer && tally.broken_before == 0;
}

// Bytes read = 5 x packets + their payloads + bytes skipped. A frame under
// way is counted once it is either a packet or dropped; at the end, one cut
// off is skipped.
std::size_t summary(char *buf, bool final)
{
	std::uint64_t upto = !final && mark ? mark - 1 : rd_pos();
	std::uint64_t skipped = upto - pk_lenoff * tally.packets - tally.payload;
	char *p = text(buf, "framecap: ");
	p = text(dec(p, tally.packets), " packets, ");
	p = text(dec(p, tally.datas), " DATA, ");
	p = text(dec(p, tally.written), " bytes written, ");
	p = text(dec(p, tally.broken), " out of sequence, ");
	p = text(dec(p, skipped), " bytes skipped, ");
	p = tally.trailer ? text(p, "TRAILER seen\n") : text(p, "no TRAILER\n");
	return static_cast<std::size_t>(p - buf);
}

void report(bool final)
{
	char s[256];
	std::size_t n = summary(s, final);
	// Only an ending signal breaks off a report: it ends the run, and with
	// it comes the last report.
	if (put_all(2, s, n, ending) < n && ending())
		on_signals();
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
