// input.cpp: see input.h.
#include "input.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "io.h"
#include "tty.h"

block in;
std::uint64_t got;
std::uint64_t all_read;
const char *in_name = "standard input";

namespace {

enum { pipe_like, file, tty } kind;  // what the input is
bool gathering;  // new bytes go after those in the block
bool keeping;    // the next read goes after the block's cut frame
bool ended;      // a regular file read to its end
std::uint64_t got_before;  // ... and got when the gathering began

// The frame kept goes to the block's start, the read after it.
void to_front()
{
	std::int32_t n = in.size - in.offset;
	std::memmove(in.data, in.data + in.offset, static_cast<std::size_t>(n));
	in.size = n;
	in.offset = 0;
}

// Read what the input has now, without waiting: -1 with EAGAIN when there
// is nothing yet. Where the system can say so in the read itself, that is
// one call instead of a poll and a read.
ssize_t take()
{
	if (gathering && in.size == blk) {
		errno = EAGAIN;  // the block is full of what was gathered
		return -1;
	}
	if (keeping)
		to_front();
	unsigned char *at = gathering || keeping ? in.data + in.size : in.data;
	std::size_t room = gathering ? static_cast<std::size_t>(blk - in.size) : blk;
	if (kind == file)  // never makes us wait
		return read(0, at, room);
#ifdef RWF_NOWAIT
	static bool nowait = kind == pipe_like;
	if (nowait) {
		iovec v = {at, room};
		ssize_t n = preadv2(0, &v, 1, -1, RWF_NOWAIT);
		if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS))
			return n;
		nowait = false;  // not for this kind of input
	}
#endif
	if (!ready(0)) {
		errno = EAGAIN;
		return -1;
	}
	return read(0, at, room);
}

bool again(ssize_t n)
{
	return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

void rd_start()
{
	struct stat st;
	kind = isatty(0) ? tty : fstat(0, &st) == 0 && S_ISREG(st.st_mode) ? file : pipe_like;
}

rd rd_more(int ms, bool (*stop)())
{
	ssize_t n = take();
	bool full = gathering && in.size == blk;  // nothing more is read: just the wait
	if (again(n) && ms != 0 && await(full ? -1 : 0, full ? 0 : POLLIN, stop, ms) != 0)
		n = take();
	if (again(n))
		return rd::none;
	if (n == 0 && keeping) {
		keeping = false;
		ended = true;  // the frame kept is the last, framed as it is
		return rd::bytes;
	}
	if (n > 0) {
		if (gathering || keeping) {
			in.size += static_cast<std::int32_t>(n);
		} else {
			in.size = static_cast<std::int32_t>(n);
			in.offset = 0;
		}
		keeping = false;
		got += static_cast<std::uint64_t>(n);
		all_read += static_cast<std::uint64_t>(n);
		return rd::bytes;
	}
	if (kind != tty)
		return n == 0 ? rd::end : rd::failed;
	// In raw mode only a line that hung up reads nothing.
	if (n == 0 && !tty_gone(0))
		return rd::end;
	if (n == 0)
		errno = EIO;
	return errno == EIO || errno == ENODEV || errno == ENXIO ? rd::gone : rd::failed;
}

bool rd_keep()
{
	if (kind != file || ended || gathering || in.size - in.offset > blk_kept)
		return false;
	keeping = true;
	return true;
}

bool rd_kept()
{
	if (!keeping)
		return false;
	to_front();
	keeping = false;
	return true;
}

const char *rd_why(int err)
{
	return kind == tty ? tty_why(err) : std::strerror(err);
}

void rd_gather()
{
	if (!gathering)
		got_before = got - static_cast<std::uint64_t>(in.size - in.offset);
	in.size = in.offset = 0;
	gathering = true;
}

void rd_from(std::int32_t at)
{
	std::memmove(in.data, in.data + at, static_cast<std::size_t>(in.size - at));
	in.size -= at;
	in.offset = 0;
	got = got_before + static_cast<std::uint64_t>(in.size);
	gathering = false;
}

void rd_clear()
{
	in.size = in.offset = 0;
}
