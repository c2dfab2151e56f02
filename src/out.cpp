// out.cpp: the output file, from open to close; with --each, one file after
// another.
#include "out.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "copy.h"
#include "events.h"
#include "exec.h"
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

// Files are written as NAME.part and take their name when whole.
bool atomic()
{
	return opt.once || opt.each;
}

void add_written(std::uint64_t n)
{
	written.store(written.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

bool has_data()
{
	return cur.bytes > 0 || otail > ohead;
}

// The directory of a path, and its last component.
std::string dir_of(const std::string &path)
{
	std::size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
	return path.substr(path.rfind('/') + 1);
}

// Why path must not be the output, or nullptr. `framecap f < f` would empty
// the very capture it is to read, `framecap -v f > f` or `framecap f 2> f`
// would mix the log or a message into it, and `framecap /dev/stdin` on a
// pipe would write into its own input.
const char *conflict(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return nullptr;
	if (same_file(0, st))
		return "input file is output file";
	if ((opt.verbose || opt.json) && same_file(1, st))
		return "output file is standard output";
	if (same_file(2, st))  // any run may have a message to give
		return "output file is standard error";
	return nullptr;
}

// Open path with flags. Opening a FIFO waits for its reader; a signal that
// breaks that wait is left to the run: -1 with errno EINTR.
int open_out(const std::string &path, int flags)
{
	for (;;) {
		int fd = open(path.c_str(), flags, 0666);
		if (fd >= 0 || errno != EINTR || signal_pending())
			return fd;
	}
}

// How an open came out: the file is open; it failed, and that was said; or
// a signal broke it off, to be tried again; or the name is taken, or too
// long, for the caller to try another.
enum class opened { ok, failed, broken, taken, too_long };

// Create the file, or take over the one there: written as it is (without
// --once or --each, or where the name is not a regular file: a FIFO, a
// device), or as NAME.part. A regular file is locked while it is written,
// and emptied only once it is ours. exclusive: the .part must be new.
opened create(bool exclusive)
{
	if (const char *why = conflict(cur.path)) {
		warn(cur.path.c_str(), why);
		return opened::failed;
	}
	struct stat st;
	bool direct = !atomic() || (stat(cur.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
	cur.part = direct ? cur.path : cur.path + ".part";
	if (!direct)
		if (const char *why = conflict(cur.part)) {
			warn(cur.part.c_str(), why);
			return opened::failed;
		}
	int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (direct ? 0 : O_NOFOLLOW) | (exclusive && !direct ? O_EXCL : 0);
	if ((outfile = open_out(cur.part, flags)) < 0) {
		if (errno == EINTR)
			return opened::broken;
		if (errno == EEXIST && exclusive)
			return opened::taken;
		if (errno == ENAMETOOLONG && opt.names)
			return opened::too_long;
		if (errno == ELOOP && !direct)
			warn(cur.part.c_str(), "is a symbolic link, not followed");
		else
			warn(cur.part.c_str(), errno);
		return opened::failed;
	}
	const char *why = nullptr;
	if (fstat(outfile, &st) == 0 && S_ISREG(st.st_mode)) {
		int r;
		while ((r = flock(outfile, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR)
			;
		if (r != 0 && errno == EWOULDBLOCK)
			why = "being written by another framecap";
		else if (ftruncate(outfile, 0) != 0)
			why = std::strerror(errno);
	}
	if (why) {
		warn((why[0] == 'b' ? cur.path : cur.part).c_str(), why);
		close(outfile);
		outfile = -1;
		return opened::failed;
	}
	cur.made = true;
	return opened::ok;
}

// The highest k of the files name.k and name.k.part in name's directory,
// this run's and those of earlier runs alike; 0 when there is none.
unsigned highest(const std::string &name)
{
	unsigned top = 0;
	std::string lead = name_of(name) + ".";
	DIR *d = opendir(dir_of(name).c_str());
	for (dirent *e; d && (e = readdir(d));) {
		if (std::strncmp(e->d_name, lead.c_str(), lead.size()) != 0)
			continue;
		const char *k = e->d_name + lead.size();
		char *end;
		unsigned long v = std::strtoul(k, &end, 10);
		if (k[0] >= '1' && k[0] <= '9' && v < 1000000000 && (!*end || std::strcmp(end, ".part") == 0))
			top = std::max(top, static_cast<unsigned>(v));
	}
	if (d)
		closedir(d);
	return top;
}

// The name a file has unless its sender names it: name, or with --each the
// next of name.1, name.2, ...
std::string default_path()
{
	return opt.each ? base + "." + std::to_string(cur.num) : base;
}

// The next file begins: its record. It is opened before a packet goes to
// it (out_ready). With --each its number comes after any such file there,
// so that no file of an earlier run is written over.
void begin()
{
	unsigned num = opt.each ? std::max(cur.num, highest(base)) + 1 : 0;
	cur = file{};
	cur.num = num;
	cur.path = default_path();
	cur.part = cur.path;
	cur.begun = true;
	unnamed = opt.names;
	to_open = !opt.names && !cur.path.empty();
}

// The digest of what is written is worked out for --exec, whatever the
// sender said.
void hash_from_the_start()
{
	if (!opt.exec.empty() && !hashing) {
		hash_begin();
		hashing = true;
	}
}

// How the file's open came out, kept: failed, or open and its digest
// begun. False when a signal broke the open off, to be tried again.
bool kept(opened o)
{
	if (o == opened::broken)
		return false;
	cur.failed = o != opened::ok;
	lost |= cur.failed;
	if (!cur.failed)
		hash_from_the_start();
	return true;
}

// The file begun is opened, if it is still to be; false when a signal broke
// that off. With --each, a number another run took meanwhile is passed by.
bool open_begun()
{
	if (!to_open)
		return true;
	opened o;
	while ((o = create(opt.each)) == opened::taken) {
		cur.num = std::max(cur.num, highest(base)) + 1;
		cur.path = default_path();
	}
	if (!kept(o))
		return false;
	to_open = false;
	return true;
}

// --names: the name the sender gave in a HEADER, if it may be used; or "".
std::string sent_name(const unsigned char *p, std::size_t n)
{
	meta m = meta_of_header(p, n);
	return m.named && meta_name_ok(m.name) ? m.name : "";
}

// --names: the file takes the name its sender gave (none: the one it would
// have had) in the directory of the output; one the file system finds too
// long falls back to that, said with the file's verdict. The name itself is
// taken when the file is whole. False when a signal broke an open off.
bool name_it(const std::string &given)
{
	cur.sent = given;
	cur.path = given.empty() ? default_path() : opt.prefix.empty() ? given : opt.prefix + "/" + given;
	opened o = create(false);
	if (o == opened::too_long) {
		cur.refused = cur.path;
		cur.path = default_path();
		o = create(false);
	}
	if (!kept(o))
		return false;
	unnamed = false;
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
	cur.broke = cur.meta = cur.sized = cur.size_unreadable = false;
	if (hashing) {
		unsigned char d[sha_len];
		hash_end(d);
		hashing = false;
	}
	if (outfile >= 0)
		hash_from_the_start();
}

// The file failed: let it go. The run goes on with whatever else it serves,
// and ends when nothing is left.
void drop(int err)
{
	warn(cur.part.c_str(), err);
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

// The directory that holds path, on disk for good; false if it cannot be.
bool sync_dir(const std::string &path)
{
	int d = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool ok = d >= 0 && fsync(d) == 0;
	int err = errno;
	if (d >= 0)
		close(d);
	errno = err;
	return ok;
}

// Rename from to to, never over a file that is there; 0 or an errno value.
int rename_new(const std::string &from, const std::string &to)
{
#ifdef RENAME_NOREPLACE
	if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return errno;
#endif
	// A file system that cannot say so in the rename: a link fails where
	// a name is taken.
	if (link(from.c_str(), to.c_str()) != 0)
		return errno;
	unlink(from.c_str());
	return 0;
}

// The whole file takes its name: under --once without --names in place of
// what is there (an older file stays until the new one is whole), else
// never over a file that is there: .1, .2, ... is added until a name is
// free, and a name too long for that falls back to the one it would have
// had. False when it keeps its .part name (said).
bool land()
{
	int err = 0;
	if (opt.once && !opt.names) {
		err = rename(cur.part.c_str(), cur.path.c_str()) == 0 ? 0 : errno;
	} else {
		std::string at = cur.path;
		for (unsigned k = 0; k < 10000; k++) {
			std::string to = k ? at + "." + std::to_string(k) : at;
			if ((err = rename_new(cur.part, to)) == 0) {
				cur.path = to;
				break;
			}
			if (err == ENAMETOOLONG && at != default_path()) {
				at = default_path();
				k = static_cast<unsigned>(-1);
			} else if (err != EEXIST) {
				break;
			}
		}
	}
	if (err == 0 && !sync_dir(cur.path))
		err = errno;
	if (err)
		warn(cur.path.c_str(), err);
	return err == 0;
}

const char *cause(const file &f);

// The file ends, with all it holds written out: it is closed and, whole,
// takes its name; its verdict is kept to be said.
void end_file(bool trailer)
{
	bool open = shut || outfile >= 0;
	shut = false;
	if (hashing) {
		unsigned char got[sha_len];
		hash_end(got);
		hashing = false;
		cur.verified = cur.digest && std::memcmp(got, want, sha_len) == 0;
		cur.sha = sha_hex(got);
	}
	bool atomic_file = cur.part != cur.path;
	if (cur.begun)
		cur.trailer = trailer;
	if (outfile >= 0) {
		// What is said whole is on the disk first.
		if (atomic_file && cur.begun && whole(cur) && fsync(outfile) != 0) {
			warn(cur.part.c_str(), errno);
			cur.failed = true;
		}
		if (close(outfile) != 0) {
			warn(cur.part.c_str(), errno);
			cur.failed = true;
		}
		outfile = -1;
		ohead = otail = 0;
	}
	if (!cur.begun)
		return;
	if (atomic_file && cur.made && whole(cur) && !land())
		cur.failed = true;
	cur.begun = to_open = unnamed = false;
	files_verified += cur.verified && whole(cur);
	// Without --once or --each a file is whole as ever by its TRAILER, but
	// one that is not what its sender said is said so.
	bool told_otherwise = cur.trailer && !cur.failed && not_as_said(cur);
	all_whole &= atomic() ? whole(cur) : !told_otherwise;
	// A failure has been said already, but for the name it leaves.
	untold = atomic() ? open || opt.names || (!whole(cur) && !cur.failed) : told_otherwise;
	ended = cur;
	if (events_on() && !cur.path.empty()) {
		bool ok = whole(cur);
		event_file({cur.made && !ok ? cur.part : cur.path, cur.sent, cur.bytes, cur.sized, cur.size, cur.sha,
			ok ? cur.verified ? "verified" : "whole" : "incomplete", ok ? nullptr : cause(cur)});
	}
}

// Why the file f is not whole.
const char *cause(const file &f)
{
	return !f.trailer ? "no TRAILER"
		: f.broke ? "out of sequence"
		: f.failed ? "not all written"
		: f.size_unreadable ? "size unreadable"
		: f.sized && f.bytes != f.size ? "size differs"
		: f.digest_unreadable ? "digest unreadable"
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

// The directory the files go to must be there, and one to write in, before
// anything is read: a batch whose files could not land is lost whole.
start out_start(const std::string &name)
{
	if (!cur.begun) {
		base = name;
		if (!name.empty()) {
			std::string dir = dir_of(name);
			struct stat st;
			int err = stat(dir.c_str(), &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR
				: access(dir.c_str(), W_OK | X_OK) != 0 ? errno : 0;
			if (!err && atomic() && !opt.names && !opt.each && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
				err = EISDIR;
			if (err) {
				warn((err == EISDIR ? name : dir).c_str(), err);
				return start::refused;
			}
			if (atomic())
				if (const char *why = conflict(name)) {
					warn(name.c_str(), why);
					return start::refused;
				}
		}
		begin();
		if (atomic())
			return start::ready;  // nothing is created before the file's first packet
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
		return otail > ohead || to_open || unnamed;
	case pk_header:
		return unnamed || to_open || (opt.each && (!cur.begun || has_data()));
	case pk_data:
		return to_open || ((opt.each || opt.names) && (!cur.begun || unnamed));
	}
	return false;
}

bool out_ready(unsigned char type, const unsigned char *p, std::size_t n)
{
	switch (type) {
	case pk_trailer:
		// Written out first, so that closing it does not wait; one with
		// nothing in it is a file all the same.
		shut |= outfile >= 0;
		if (!out_push())
			return false;
		return unnamed ? name_it("") : open_begun();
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
	if (!cur.begun || outfile < 0)
		return;  // without a file, nothing is checked
	meta m = meta_of_header(p, n);
	if (!m.any)
		return;
	if (m.named && meta_name_ok(m.name))
		cur.sent = m.name;
	cur.meta = true;
	cur.sized = m.sized;
	cur.size = m.size;
	cur.size_unreadable = m.size_unreadable;
	if (!hashing && !has_data()) {
		hash_begin();
		hashing = true;
	}
}

void out_trailer(const unsigned char *p, std::size_t n)
{
	if (cur.begun && hashing) {
		digest_said d = meta_digest(p, n, want);
		cur.digest = d == digest_said::given;
		cur.digest_unreadable = d == digest_said::unreadable;
	}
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
	if (!ended.refused.empty())
		note(ended.refused.c_str(), std::string(std::strerror(ENAMETOOLONG)) + "; written as " + ended.path, ending);
	bool ok = whole(ended);
	bool all = opt.each && opt.stats;
	if ((!ok && !ended.failed) || all || opt.names) {
		std::string text = all ? std::to_string(ended.bytes) + (ended.bytes == 1 ? " byte, " : " bytes, ") : "";
		text += ok ? ended.verified ? "verified" : "whole" : std::string("incomplete, ") + cause(ended);
		if (!ok && ended.made && ended.part != ended.path)
			text += "; kept as " + ended.part;
		if (!note(ended.path.empty() ? in_name : ended.path.c_str(), text, ending) && !ending())
			status = 1;
	}
	if (ok && !opt.exec.empty())  // after its line: what it says follows
		exec_file(ended.path, ended.sent, ended.bytes, ended.sha);
	return true;
}
