// input.cpp: standard input, handed out a byte at a time from blocks.
#include "packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include "copy.h"
#include "io.h"
#include "tty.h"

unsigned char data[blk];
std::int32_t size;
std::int32_t offset;
std::uint64_t got;

namespace {

enum { pipe_like, file, term } kind;  // what standard input is

// Read what standard input has now, without waiting: -1 with EAGAIN when
// there is nothing yet. Where the system can say so in the read itself, that
// is one call instead of a poll and a read.
ssize_t take()
{
	if (kind == file)  // never makes us wait
		return read(0, data, blk);
#ifdef RWF_NOWAIT
	static bool nowait = kind == pipe_like;
	if (nowait) {
		iovec v = {data, blk};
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
	return read(0, data, blk);
}

bool again(ssize_t n)
{
	return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// A terminal reads nothing only when its line has gone away, but for the
// end-of-file character of one in line mode, which a person types. A line
// that is gone no longer has settings to read.
bool hung_up()
{
	if (kind != term)
		return false;
	termios t;
	return tcgetattr(0, &t) != 0 || !(t.c_lflag & ICANON);
}

}  // namespace

// A serial line opened by redirection is ours for the run: raw bytes,
// whatever it was set to. Our own terminal is the user's, and left alone.
void rd_open()
{
	struct stat st;
	kind = fstat(0, &st) == 0 && S_ISREG(st.st_mode) ? file : pipe_like;
	if (!isatty(0))
		return;
	kind = term;
	if (own_tty(0)) {
		if (line_mode(0))
			std::fputs("framecap: standard input is a terminal in line mode; bytes may be changed "
				   "(try stty raw -echo)\n",
				stderr);
		return;
	}
	if (int err = tty_raw_in(0)) {
		std::fprintf(stderr, "framecap: standard input: %s\n", tty_why(err));
		status = 1;
		quit();
	}
}

// Serve whatever a read returns: bytes are handed on as they arrive, not
// when a whole block has come. Before we wait, what came so far goes out.
void rd_fill()
{
	if (signal_pending())
		take_signals();
	ssize_t n = take();
	if (again(n)) {
		idle();
		do {
			if (signal_pending())
				take_signals();
			await(0, POLLIN, signal_pending);
			n = take();
		} while (again(n));
	}
	if (n > 0) {
		size = static_cast<std::int32_t>(n);
		offset = 0;
		got += static_cast<std::uint64_t>(n);
		return;
	}
	if (n < 0)
		warn("standard input", errno);
	else if (hung_up())
		warn("standard input", EIO);
	quit();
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
