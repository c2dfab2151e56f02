// out.cpp: the output file, from open to close; with --each, one file after
// another.
#include "packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "io.h"

std::string path;
int outfile = -1;

namespace {

// Payloads gather here and go to the file in whole, aligned pieces. The
// buffer's index is the file offset modulo its size, so a piece pushed out
// early, before waiting for input, leaves the later writes aligned.
constexpr std::size_t ocap = 1 << 16;
alignas(4096) unsigned char obuf[ocap];
std::size_t ohead;  // first byte not yet written
std::size_t otail;  // end of the bytes held

bool dropped;  // a file failed and was let go

// --each: the files name.1, name.2, ... Packets belong to the file begun by
// the first HEADER or DATA packet after a TRAILER (name.1: from the start).
std::string base;       // name
unsigned k;             // the number of the file now begun
bool within;            // a file is begun, whether or not it could be opened
bool failed;            // ... and it failed to open or to write
std::uint64_t bytes;    // the bytes written to it
std::uint64_t broken;   // the packets out of sequence before it began
bool all_whole = true;  // every file so far was whole

// Why path must not be the output, or nullptr. `framecap f < f` would empty
// the very capture it is to read, `framecap -v f > f` or `framecap f 2> f`
// would mix the log or a message into it, and `framecap /dev/stdin` on a
// pipe would write into its own input.
const char *conflict()
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return nullptr;
	if (same_file(0, st))
		return "input file is output file";
	if (verbose && same_file(1, st))
		return "output file is standard output";
	if (same_file(2, st))  // any run may have a message to give
		return "output file is standard error";
	return nullptr;
}

// Create or empty path; false, with the reason said, if that cannot or must
// not be done. Opening a FIFO waits for its reader; the time limit and the
// ending signals are armed by then and break the wait.
bool create()
{
	if (const char *why = conflict()) {
		warn(path.c_str(), why);
		return false;
	}
	while ((outfile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
		if (errno != EINTR) {
			warn(path.c_str(), errno);
			return false;
		}
		take_signals();
	}
	return true;
}

// --each: file k begins.
void begin()
{
	path = base + "." + std::to_string(++k);
	within = true;
	bytes = 0;
	broken = tally.broken;
	failed = !create();
}

// The file failed: let it go, and go on with whatever else is served.
void drop(int err)
{
	warn(path.c_str(), err);
	close(outfile);
	outfile = -1;
	ohead = otail = 0;
	dropped = failed = true;
	served();
}

// "framecap: name.k: N bytes, whole", for --stats.
void said(bool whole)
{
	std::string line = "framecap: " + path + ": " + std::to_string(bytes) + " bytes, " +
		(whole ? "whole\n" : "incomplete\n");
	if (put_all(2, line.data(), line.size(), ending) < line.size() && !ending())
		status = 1;
}

}  // namespace

void out_open(const std::string &name)
{
	if (each) {
		base = name;
		begin();
	} else {
		path = name;
		failed = !create();
	}
	if (failed)
		std::exit(1);  // before anything is read
}

bool out_next()
{
	if (!within)
		begin();
	return outfile >= 0;
}

void out_write()
{
	while (ohead < otail) {
		std::size_t n = put_all(outfile, obuf + ohead, otail - ohead, signal_pending);
		ohead += n;
		tally.written += n;
		bytes += n;
		if (ohead == otail)
			break;
		if (!signal_pending())
			return drop(errno);
		take_signals();
	}
	if (otail == ocap)
		ohead = otail = 0;
}

void out_put(const unsigned char *p, std::size_t n)
{
	if (n < ocap - otail) {  // most packets: room to spare
		copy(obuf + otail, p, n);
		otail += n;
		return;
	}
	while (n > 0 && outfile >= 0) {
		std::size_t m = std::min(n, ocap - otail);
		copy(obuf + otail, p, m);
		otail += m;
		p += m;
		n -= m;
		if (otail == ocap)
			out_write();
	}
}

// With --each a file is whole when a TRAILER closed it and no packet from
// the one that began it to that TRAILER broke the sequence.
void out_close(bool trailer)
{
	bool open = outfile >= 0;
	if (open) {
		out_write();
		if (outfile >= 0 && close(outfile) != 0) {
			warn(path.c_str(), errno);
			failed = true;
		}
		outfile = -1;
		ohead = otail = 0;
	}
	if (each && within) {
		bool whole = trailer && !failed && tally.broken == broken;
		if (open && stats)
			said(whole);
		all_whole &= whole;
		within = false;
	}
}

bool out_failed()
{
	return dropped;
}

bool out_whole()
{
	return all_whole;
}
