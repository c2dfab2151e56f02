// out.cpp: the output file, from open to close; with --each, one file after
// another.
#include "out.h"

#include <atomic>
#include <cerrno>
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

namespace {

file cur;         // the file begun, or the last one
int outfile = -1;  // its descriptor; -1 when there is none

// Bytes that reached the output files. The signal handler reads it during
// the save, while the save adds to it: one load, never half of one.
std::atomic<std::uint64_t> written;
unsigned files_verified;

// Payloads gather here and go to the file in whole, aligned pieces. The
// buffer's index is the file offset modulo its size, so a piece pushed out
// early, before waiting for input, leaves the later writes aligned.
// Past the edge there is room for a whole payload: a packet goes into the
// buffer whole before any of it is written, so a signal taken during that
// write cannot leave part of it behind.
constexpr std::size_t ocap = 1 << 16;
alignas(4096) unsigned char obuf[ocap + pk_maxlen + out_slack];
std::size_t ohead;  // first byte not yet written
std::size_t otail;  // end of the bytes held

bool lost;  // a file failed and was let go

// --each: the files name.1, name.2, ... Packets belong to the file begun by
// the first HEADER or DATA packet after a TRAILER (name.1: from the start).
std::string base;       // name
bool all_whole = true;  // every file that ended so far was whole
bool to_open;           // the file is begun, and its name is still to be opened
bool unnamed;           // --names: the file is begun, and waits for its name
bool shut;              // the file was open when its close began
bool hashing;           // the digest of the file is being worked out
unsigned char want[sha_len];  // the digest its TRAILER gave
bool untold;            // the last file ended, and nothing was said of it yet
file ended;             // ... that file

void add_written(std::uint64_t n)
{
	written.store(written.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

bool has_data()
{
	return cur.bytes > 0 || otail > ohead;
}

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
	if (opt.verbose && same_file(1, st))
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
	if (!opt.each || fstat(outfile, &st) != 0)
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

// Open the file's path with flags. Opening a FIFO waits for its reader; a
// signal that breaks that wait is left to the run: -1 with errno EINTR.
int open_out(int flags)
{
	for (;;) {
		int fd = open(cur.path.c_str(), flags, 0666);
		if (fd >= 0 || errno != EINTR || signal_pending())
			return fd;
	}
}

// How an open came out: the file is open; it failed, and that was said; or
// a signal broke it off, to be tried again.
enum class opened { ok, failed, broken };

// Create or empty the file's path, if it may be. The names --each makes are
// never followed as symbolic links, and a file is emptied only once it is
// known not to be one written earlier in the run.
opened create()
{
	if (const char *why = conflict()) {
		warn(cur.path.c_str(), why);
		return opened::failed;
	}
	if ((outfile = open_out(O_WRONLY | O_CREAT | O_CLOEXEC | (opt.each ? O_NOFOLLOW : O_TRUNC))) < 0) {
		if (errno == EINTR)
			return opened::broken;
		if (errno == ELOOP && opt.each)
			warn(cur.path.c_str(), "is a symbolic link, not followed");
		else
			warn(cur.path.c_str(), errno);
		return opened::failed;
	}
	if (!opt.each)
		return opened::ok;
	struct stat st;
	const char *why = taken();
	if (!why && fstat(outfile, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(outfile, 0) != 0)
		why = std::strerror(errno);
	if (why) {
		warn(cur.path.c_str(), why);
		close(outfile);
		outfile = -1;
		return opened::failed;
	}
	return opened::ok;
}

// The name a file has unless its sender names it: name, or with --each the
// next of name.1, name.2, ...
std::string default_path()
{
	return opt.each ? base + "." + std::to_string(cur.num) : base;
}

// The next file begins: its record. It is opened before a packet goes to
// it (out_ready).
void begin()
{
	unsigned num = opt.each ? cur.num + 1 : 0;
	cur = file{};
	cur.num = num;
	cur.path = default_path();
	cur.begun = true;
	unnamed = opt.names;
	to_open = !opt.names && !cur.path.empty();
}

// The file begun is opened, if it is still to be; false when a signal broke
// that off.
bool open_begun()
{
	if (!to_open)
		return true;
	opened o = create();
	if (o == opened::broken)
		return false;
	to_open = false;
	cur.failed = o == opened::failed;
	return true;
}

// --names: the name the sender gave in a HEADER, if it may be used; or "".
std::string sent_name(const unsigned char *p, std::size_t n)
{
	meta m = meta_of_header(p, n);
	return m.named && meta_name_ok(m.name) ? m.name : "";
}

// --names: the file takes the name its sender gave (none: the one it would
// have had) in the directory of the output, and never that of a file that
// is there: .1, .2, ... is added until the name is free. False when a
// signal broke an open off.
bool name_it(const std::string &given)
{
	std::string at = given.empty() ? default_path() : opt.prefix.empty() ? given : opt.prefix + "/" + given;
	bool full = true;  // every name tried was taken
	for (unsigned k = 0; k < 10000; k++) {
		cur.path = k ? at + "." + std::to_string(k) : at;
		if (const char *why = conflict()) {
			warn(cur.path.c_str(), why);
			full = false;
			break;
		}
		if ((outfile = open_out(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)) >= 0) {
			unnamed = false;
			return true;
		}
		if (errno == EINTR)
			return false;
		if (errno != EEXIST) {
			warn(cur.path.c_str(), errno);
			full = false;
			break;
		}
	}
	if (full)
		warn(at.c_str(), "no free name");
	unnamed = false;
	cur.failed = true;
	return true;
}

// --once: the sender began again; so does the file.
void restart()
{
	ohead = otail = 0;
	if (outfile >= 0 && (ftruncate(outfile, 0) != 0 || lseek(outfile, 0, SEEK_SET) != 0))
		cur.failed = true;  // a pipe keeps what went out
	written.store(written.load(std::memory_order_relaxed) - cur.bytes, std::memory_order_relaxed);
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

// Write what is held up to end. False when a signal broke it off; a file
// that failed is let go.
bool write_to(std::size_t end)
{
	while (ohead < end) {
		std::size_t n = put_all(outfile, obuf + ohead, end - ohead, signal_pending);
		if (hashing)
			hash_add(obuf + ohead, n);
		ohead += n;
		add_written(n);
		cur.bytes += n;
		if (ohead == end)
			break;
		if (signal_pending())
			return false;
		drop(errno);
		break;
	}
	return true;
}

// The file ends, with all it holds written out: it is closed, and its
// verdict is kept to be said.
void end_file(bool trailer)
{
	bool open = shut || outfile >= 0;
	shut = false;
	if (outfile >= 0) {
		if (close(outfile) != 0) {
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
	cur.begun = to_open = unnamed = false;
	files_verified += cur.verified && whole(cur);
	all_whole &= whole(cur);
	// A failure has been said already.
	untold = (opt.once || opt.each) && (open || (!whole(cur) && !cur.failed));
	ended = cur;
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

const file &out_file()
{
	return cur;
}

std::uint64_t out_written()
{
	return written.load(std::memory_order_relaxed);
}

unsigned out_files_verified()
{
	return files_verified;
}

bool out_all_whole()
{
	return all_whole;
}

start out_start(const std::string &name)
{
	if (!cur.begun) {
		base = name;
		begin();
	}
	if (!open_begun())
		return start::broken;
	return cur.failed ? start::refused : start::ready;
}

bool out_open()
{
	return outfile >= 0;
}

bool out_waits(unsigned char type)
{
	switch (type) {
	case pk_trailer:
		return otail > ohead;
	case pk_header:
		return unnamed || to_open || (opt.each && (!cur.begun || has_data()));
	case pk_data:
		return (opt.each || opt.names) && (!cur.begun || unnamed || to_open);
	}
	return false;
}

bool out_ready(unsigned char type, const unsigned char *p, std::size_t n)
{
	switch (type) {
	case pk_trailer:
		shut |= outfile >= 0;
		return out_push();
	case pk_header:
		// With --each a HEADER that comes while a file has had DATA means
		// the sender began again: that file ends, incomplete, and the next
		// begins.
		if (opt.each && cur.begun && has_data() && !out_close(false))
			return false;
		if (opt.each && !cur.begun)
			begin();
		return unnamed ? name_it(sent_name(p, n)) : open_begun();
	case pk_data:
		if (!cur.begun && (opt.each || opt.names))
			begin();
		return unnamed ? name_it("") : open_begun();
	}
	return true;
}

bool out_put(const unsigned char *p, std::size_t n)
{
	copy(obuf + otail, p, n);
	otail += n;
	return otail >= ocap;
}

unsigned char *out_space(std::size_t &to_edge)
{
	to_edge = ocap - otail;
	return obuf + otail;
}

bool out_took(unsigned char *end)
{
	otail = static_cast<std::size_t>(end - obuf);
	return otail >= ocap;
}

void out_broke()
{
	if (cur.begun)
		cur.broke = true;
}

void out_header(const unsigned char *p, std::size_t n)
{
	if (opt.once && cur.begun && has_data())
		restart();
	if (!(opt.once || opt.each) || !cur.begun || outfile < 0)
		return;  // without a verdict to give, nothing is checked
	meta m = meta_of_header(p, n);
	if (!m.any)
		return;
	cur.meta = true;
	cur.sized = m.sized;
	cur.size = m.size;
	if (!hashing && !has_data()) {
		hash_begin();
		hashing = true;
	}
}

void out_trailer(const unsigned char *p, std::size_t n)
{
	if (cur.begun && hashing)
		cur.digest = meta_digest(p, n, want);
	end_file(true);
}

// The buffer is full to its edge: out with it, and what lies past the edge
// goes to the front.
bool out_drain()
{
	if (otail < ocap)
		return true;
	if (!write_to(ocap))
		return false;
	if (outfile < 0)
		return true;  // let go
	std::size_t spill = otail - ocap;
	std::memcpy(obuf, obuf + ocap, spill);
	ohead = 0;
	otail = spill;
	return true;
}

bool out_push()
{
	if (!out_drain())
		return false;
	return outfile < 0 || write_to(otail);
}

bool out_close(bool trailer)
{
	if (outfile >= 0) {
		shut = true;
		if (!out_push())
			return false;
	}
	end_file(trailer);
	return true;
}

bool out_lost()
{
	return lost;
}

bool out_untold()
{
	return untold;
}

// A verdict that a signal would break off waits for the save, where nothing
// does; one cut off as it is written is not written twice.
bool out_tell()
{
	if (!untold)
		return true;
	if (ending())
		return false;
	untold = false;
	bool ok = whole(ended);
	bool all = opt.each && opt.stats;
	if ((ok || ended.failed) && !all)
		return true;
	std::string text = all ? std::to_string(ended.bytes) + " bytes, " : "";
	text += ok ? ended.verified ? "verified" : "whole" : std::string("incomplete, ") + cause(ended);
	if (!note(ended.path.empty() ? in_name : ended.path.c_str(), text, ending) && !ending())
		status = 1;
	return true;
}

void out_leftovers()
{
	if (!opt.each)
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
