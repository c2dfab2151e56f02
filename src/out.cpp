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
#include "hash.h"
#include "input.h"
#include "io.h"
#include "meta.h"
#include "say.h"
#include "sig.h"
#include "wire.h"

file cur;
int outfile = -1;
std::uint64_t written;
unsigned verified;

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
bool unnamed;           // --names: the file is begun, and waits for its name
bool hashing;           // the digest of the file is being worked out
unsigned char want[sha_len];  // the digest its TRAILER gave
bool untold;            // the last file ended, and nothing was said of it yet
file ended;             // ... that file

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

// Open the file's path with flags, taking the signals that break the wait
// of a FIFO for its reader; -1 with errno as open left it.
int open_out(int flags)
{
	int fd;
	while ((fd = open(cur.path.c_str(), flags, 0666)) < 0 && errno == EINTR)
		take_signals();
	return fd;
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
	if ((outfile = open_out(O_WRONLY | O_CREAT | O_CLOEXEC | (each ? O_NOFOLLOW : O_TRUNC))) < 0) {
		if (errno == ELOOP && each)
			warn(cur.path.c_str(), "is a symbolic link, not followed");
		else
			warn(cur.path.c_str(), errno);
		return false;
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
	unnamed = names;
	if (!names)
		cur.failed = !cur.path.empty() && !create();
}

// --names: the file takes the name its sender gave (none: the one it would
// have had) in the directory of the output, and never that of a file that
// is there: .1, .2, ... is added until the name is free.
void name_it(const std::string &given)
{
	unnamed = false;
	std::string at = given.empty() ? cur.path : prefix.empty() ? given : prefix + "/" + given;
	for (unsigned k = 0; k < 10000; k++) {
		cur.path = k ? at + "." + std::to_string(k) : at;
		if (const char *why = conflict()) {
			warn(cur.path.c_str(), why);
			break;
		}
		if ((outfile = open_out(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)) >= 0)
			return;
		if (errno != EEXIST) {
			warn(cur.path.c_str(), errno);
			break;
		}
	}
	if (outfile < 0 && errno == EEXIST)
		warn(at.c_str(), "no free name");
	cur.failed = true;
}

// --once: the sender began again; so does the file.
void restart()
{
	ohead = otail = 0;
	if (outfile >= 0 && (ftruncate(outfile, 0) != 0 || lseek(outfile, 0, SEEK_SET) != 0))
		cur.failed = true;  // a pipe keeps what went out
	written -= cur.bytes;
	cur.bytes = 0;
	cur.broke = cur.meta = cur.sized = false;
	if (hashing) {
		unsigned char d[sha_len];
		hash_end(d);
		hashing = false;
	}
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
		if (hashing)
			hash_add(obuf + ohead, n);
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

// Why the file f is not whole.
const char *cause(const file &f)
{
	return !f.trailer ? "no TRAILER"
		: f.broke ? "out of sequence"
		: f.failed ? "not all written"
		: f.sized && f.bytes != f.size ? "size differs"
					       : "digest differs";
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
	if (unnamed)
		name_it("");
	return outfile >= 0;
}

bool out_header(const unsigned char *p, std::size_t n)
{
	bool ended = false;
	if ((once || each) && cur.begun && (cur.bytes > 0 || otail > ohead)) {
		if (each) {
			out_close(false);
			ended = true;
		} else {
			restart();
		}
	}
	meta m = meta_of_header(p, n);
	if (each && !cur.begun)
		begin();
	if (unnamed)
		name_it(m.named && meta_name_ok(m.name) ? m.name : "");
	if (!cur.begun || outfile < 0 || !m.any || !(once || each))
		return ended;  // without a verdict to give, nothing is checked
	cur.meta = true;
	cur.sized = m.sized;
	cur.size = m.size;
	if (!hashing && cur.bytes == 0 && otail == ohead) {
		hash_begin();
		hashing = true;
	}
	return ended;
}

void out_trailer(const unsigned char *p, std::size_t n)
{
	if (cur.begun && hashing)
		cur.digest = meta_digest(p, n, want);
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
	if (hashing) {
		unsigned char got[sha_len];
		hash_end(got);
		hashing = false;
		cur.verified = cur.digest && std::memcmp(got, want, sha_len) == 0;
	}
	if (!cur.begun)
		return;
	cur.trailer = trailer;
	cur.begun = false;
	verified += cur.verified && whole(cur);
	all_whole &= whole(cur);
	untold = open || (!whole(cur) && !cur.failed);  // a failure has been said
	ended = cur;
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
	note(what.c_str(), "left by an earlier run, not written by this one", ending);
}

void out_tell()
{
	if (!untold || !(once || each))
		return;
	untold = false;
	bool ok = whole(ended);
	bool all = each && stats;
	if ((ok || ended.failed) && !all)
		return;
	std::string text = all ? std::to_string(ended.bytes) + " bytes, " : "";
	text += ok ? ended.verified ? "verified" : "whole" : std::string("incomplete, ") + cause(ended);
	if (!note(ended.path.empty() ? in_name : ended.path.c_str(), text, ending) && !ending())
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
