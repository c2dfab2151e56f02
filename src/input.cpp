// input.cpp: see input.h.
#include "input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "copy.h"
#include "io.h"
#include "say.h"
#include "tty.h"

unsigned char data[blk];
std::int32_t size;
std::int32_t offset;
std::uint64_t got;
const char *in_name = "standard input";
std::uint64_t gap;

namespace {

enum { pipe_like, file, tty } kind;  // what the input is
bool ours;     // a serial line, ours for the run
bool by_name;  // ... opened by its name with --line
bool keep;     // new bytes go after those in the block: a gap may be read again

// Read what the input has now, without waiting: -1 with EAGAIN when there
// is nothing yet. Where the system can say so in the read itself, that is
// one call instead of a poll and a read.
ssize_t take()
{
	if (keep && size == blk) {
		errno = EAGAIN;  // the block is full of what is kept
		return -1;
	}
	unsigned char *at = keep ? data + size : data;
	std::size_t room = keep ? static_cast<std::size_t>(blk - size) : blk;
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

[[noreturn]] void refuse(const char *why)
{
	warn(in_name, why);
	std::exit(1);
}

}  // namespace

// Our own terminal is the user's, and left alone; any other is a serial
// line, ours for the run, locked against other programs that would split
// its bytes with us.
const char *rd_open(const std::string &dev, bool fixed)
{
	if (!dev.empty()) {
		in_name = dev.c_str();
		by_name = true;
		if (int err = tty_open(in_name, 0))
			refuse(tty_why(err));
	}
	struct stat st;
	kind = fstat(0, &st) == 0 && S_ISREG(st.st_mode) ? file : pipe_like;
	if (!isatty(0))
		return fixed ? "--speed needs a serial line, and standard input is not a terminal" : nullptr;
	kind = tty;
	if (own_tty(0)) {
		if (fixed)
			return "--speed needs a serial line, not your own terminal";
		if (line_mode(0))
			std::fprintf(stderr,
				"%s: %s is a terminal in line mode; bytes may be changed (try stty raw -echo)\n",
				prog, in_name);
		return nullptr;
	}
	if (int err = tty_lock(0))
		refuse(tty_why(err));
	ours = true;
	return nullptr;
}

bool rd_is_line()
{
	return ours;
}

int rd_line(speed_t speed)
{
	return ours ? tty_raw_in(0, {speed, by_name}) : 0;
}

int rd_more(int ms, bool (*stop)())
{
	ssize_t n = take();
	if (again(n) && ms != 0 && await(0, POLLIN, stop, ms) != 0)
		n = take();
	if (again(n))
		return 0;
	if (n > 0) {
		if (keep) {
			size += static_cast<std::int32_t>(n);
			keep = size < blk || !gap;  // full: what came after a gap cannot all be kept
		} else {
			size = static_cast<std::int32_t>(n);
			offset = 0;
		}
		got += static_cast<std::uint64_t>(n);
		return static_cast<int>(n);
	}
	if (n == 0)
		errno = kind == tty && tty_gone(0) ? EIO : 0;
	return -1;
}

const char *rd_why(int err)
{
	return kind == tty ? tty_why(err) : std::strerror(err);
}

int rd_try_speed(speed_t speed)
{
	int err = tty_raw_in(0, {speed, by_name});
	tcflush(0, TCIFLUSH);
	size = offset = 0;
	keep = true;
	return err;
}

const unsigned char *rd_gathered(std::int32_t &n)
{
	n = size;
	return data;
}

void rd_locked(std::int32_t at)
{
	std::memmove(data, data + at, static_cast<std::size_t>(size - at));
	size -= at;
	offset = 0;
	got = static_cast<std::uint64_t>(size);
	keep = false;
}

void rd_drop(bool mid_frame)
{
	tty_gone_away(0);
	size = offset = 0;
	keep = mid_frame;
	gap = mid_frame ? got : 0;
}

int rd_reopen(speed_t speed)
{
	if (int err = tty_open(in_name, 0))
		return err;
	int err = tty_lock(0);
	if (!err)
		err = rd_line(speed);
	if (!err)
		tcflush(0, TCIFLUSH);
	return err;
}

bool rd_spliced_slow(std::uint64_t from)
{
	bool spliced = from <= gap;
	if (spliced && keep)
		offset = 0;  // the bytes since the gap, once more
	gap = 0;
	keep = false;
	return spliced;
}

void rd_seek(unsigned char b)
{
	for (;;) {
		if (offset >= size)
			rd_fill();
		const void *p = std::memchr(data + offset, b, static_cast<std::size_t>(size - offset));
		if (p) {
			offset = static_cast<std::int32_t>(static_cast<const unsigned char *>(p) - data) + 1;
			return;
		}
		offset = size;
	}
}

void rd_copy(unsigned char *dst, int n)
{
	while (n > 0) {
		if (offset >= size)
			rd_fill();
		int k = std::min(n, size - offset);
		copy(dst, data + offset, static_cast<std::size_t>(k));
		dst += k;
		offset += k;
		n -= k;
	}
}
