// out.cpp: the output file, from open to close; with --each, one file after
// another.
#include "out.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "copy.h"
#include "input.h"
#include "io.h"
#include "say.h"
#include "sig.h"
#include "wire.h"

file cur;
int outfile = -1;
std::uint64_t written;

namespace {

// Payloads gather here and go to the file in whole, aligned pieces. The
// buffer's index is the file offset modulo its size, so a piece pushed out
// early, before waiting for input, leaves the later writes aligned.
// Past the edge there is room for a whole payload: a packet goes into the
// buffer whole before any of it is written, so a signal taken during that
// write cannot leave part of it behind.
constexpr std::size_t ocap = 1 << 16;
alignas(4096) unsigned char obuf[ocap + pk_maxlen];
std::size_t ohead;  // first byte not yet written
std::size_t otail;  // end of the bytes held

bool lost;  // a file failed and was let go

// --each: the files name.1, name.2, ... Packets belong to the file begun by
// the first HEADER or DATA packet after a TRAILER (name.1: from the start).
std::string base;       // name
bool all_whole = true;  // every file that ended so far was whole
bool untold;            // the last file ended, and nothing was said of it yet

// Why path must not be the output, or nullptr. `framecap f < f` would empty
// the very capture it is to read, `framecap -v f > f` or `framecap f 2> f`
// would mix the log or a message into it, and `framecap /dev/stdin` on a
// pipe would write into its own input.
const char *conflict()
{
	struct stat st;
	if (stat(cur.path.c_str(), &st) != 0)
		return nullptr;
	if (same_file(0, st))
		return "input file is output file";
	if (verbose && same_file(1, st))
		return "output file is standard output";
	if (same_file(2, st))  // any run may have a message to give
		return "output file is standard error";
	return nullptr;
}

// --each: the files written so far in this run, by their place on disk, so
// that a name linked to one of them does not empty it.
struct made {
	dev_t dev;
	ino_t ino;
	std::string path;
};
std::vector<made> written_here;

// Why the file now open must not be written, or nullptr.
const char *taken()
{
	struct stat st;
	if (!each || fstat(outfile, &st) != 0)
		return nullptr;
	for (const made &m : written_here)
		if (m.dev == st.st_dev && m.ino == st.st_ino) {
			static std::string why;
			why = "is " + m.path + ", written earlier in this run";
			return why.c_str();
		}
	written_here.push_back({st.st_dev, st.st_ino, cur.path});
	return nullptr;
}

// Create or empty path; false, with the reason said, if that cannot or must
// not be done. Opening a FIFO waits for its reader; the time limit and the
// ending signals are armed by then and break the wait. The names --each
// makes are never followed as symbolic links, and a file is emptied only
// once it is known not to be one written earlier in the run.
bool create()
{
	if (const char *why = conflict()) {
		warn(cur.path.c_str(), why);
		return false;
	}
	int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (each ? O_NOFOLLOW : O_TRUNC);
	while ((outfile = open(cur.path.c_str(), flags, 0666)) < 0) {
		if (errno == ELOOP && each) {
			warn(cur.path.c_str(), "is a symbolic link, not followed");
			return false;
		}
		if (errno != EINTR) {
			warn(cur.path.c_str(), errno);
			return false;
		}
		take_signals();
	}
	if (!each)
		return true;
	struct stat st;
	const char *why = taken();
	if (!why && fstat(outfile, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(outfile, 0) != 0)
		why = std::strerror(errno);
	if (why) {
		warn(cur.path.c_str(), why);
		close(outfile);
		outfile = -1;
		return false;
	}
	return true;
}

// The next file begins: with --each, the next of name.1, name.2, ...
void begin()
{
	unsigned num = each ? cur.num + 1 : 0;
	cur = file{};
	cur.num = num;
	cur.path = each ? base + "." + std::to_string(num) : base;
	cur.begun = true;
	cur.failed = !cur.path.empty() && !create();
}

// The file failed: let it go. The run goes on with whatever else it serves,
// and ends when nothing is left.
void drop(int err)
{
	warn(cur.path.c_str(), err);
	close(outfile);
	outfile = -1;
	ohead = otail = 0;
	lost = cur.failed = true;
}

// Write what is held up to end. False when the file failed and was let go.
bool write_to(std::size_t end)
{
	while (ohead < end) {
		std::size_t n = put_all(outfile, obuf + ohead, end - ohead, signal_pending);
		ohead += n;
		written += n;
		cur.bytes += n;
		if (ohead == end)
			break;
		if (!signal_pending()) {
			drop(errno);
			return false;
		}
		take_signals();
	}
	return true;
}

// The buffer is full to its edge: out with it, and what lies past the edge
// goes to the front.
void wrap()
{
	if (!write_to(ocap))
		return;
	std::size_t spill = otail - ocap;
	std::memcpy(obuf, obuf + ocap, spill);
	ohead = 0;
	otail = spill;
}

// Why the file is not whole.
const char *cause()
{
	return !cur.trailer ? "no TRAILER" : cur.broke ? "out of sequence" : "not all written";
}

}  // namespace

void out_open(const std::string &name)
{
	base = name;
	begin();
	if (cur.failed)
		std::exit(1);  // before anything is read
}

bool out_next()
{
	if (!cur.begun)
		begin();
	return outfile >= 0;
}

void out_write()
{
	if (otail >= ocap)
		wrap();
	if (outfile >= 0)
		write_to(otail);
}

void out_put(const unsigned char *p, std::size_t n)
{
	copy(obuf + otail, p, n);
	otail += n;
	if (otail >= ocap)
		wrap();
}

void out_close(bool trailer)
{
	bool open = outfile >= 0;
	if (open) {
		out_write();
		if (outfile >= 0 && close(outfile) != 0) {
			warn(cur.path.c_str(), errno);
			cur.failed = true;
		}
		outfile = -1;
		ohead = otail = 0;
	}
	if (!cur.begun)
		return;
	cur.trailer = trailer;
	cur.begun = false;
	all_whole &= whole(cur);
	untold = open || (!whole(cur) && !cur.failed);  // a failure has been said
}

void out_leftovers()
{
	if (!each)
		return;
	unsigned last = cur.num;
	struct stat st;
	while (lstat((base + "." + std::to_string(last + 1)).c_str(), &st) == 0)
		last++;
	if (last == cur.num)
		return;
	std::string first = base + "." + std::to_string(cur.num + 1);
	std::string what = last == cur.num + 1 ? first : first + " to " + base + "." + std::to_string(last);
	std::string msg = std::string(prog) + ": " + what + ": left by an earlier run, not written by this one\n";
	tell(msg.data(), msg.size(), ending);
}

void out_tell()
{
	if (!untold || !(once || each))
		return;
	untold = false;
	bool ok = whole(cur);
	bool all = each && stats;
	if ((ok || cur.failed) && !all)
		return;
	std::string msg = std::string(prog) + ": " + (cur.path.empty() ? in_name : cur.path) + ": ";
	if (all)
		msg += std::to_string(cur.bytes) + " bytes, ";
	msg += ok ? "whole\n" : std::string("incomplete, ") + cause() + "\n";
	if (!tell(msg.data(), msg.size(), ending) && !ending())
		status = 1;
}

bool out_lost()
{
	return lost;
}

bool out_whole()
{
	return all_whole;
}
