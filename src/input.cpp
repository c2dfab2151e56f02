// input.cpp: standard input, handed out a byte at a time from blocks.
#include "packet.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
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
#include "meter.h"
#include "tty.h"

unsigned char data[blk];
std::int32_t size;
std::int32_t offset;
std::uint64_t got;
const char *in_name = "standard input";

namespace {

enum { pipe_like, file, term } kind;  // what standard input is
bool ours;  // a serial line, ours for the run

// With --idle or --progress the time is looked at, once for each read that
// brings bytes: heard is when the last did.
bool timed;
std::int64_t heard;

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

// When --idle ends the run, the input staying quiet.
std::int64_t idle_end()
{
	return idle_after ? heard + idle_after * std::int64_t{1000} : INT64_MAX;
}

// How long a wait for input may last before the run has something to do:
// end for --idle, or show --progress. -1: for ever.
int wait_ms()
{
	if (!timed)
		return -1;
	std::int64_t until = idle_end();
	if (progress)
		until = std::min(until, meter_due());
	std::int64_t left = until - now_ms();
	return left < 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// The wait ran out: the line has been quiet for --idle, which ends the run
// as the end of input does, or a line of --progress is due.
void quiet()
{
	std::int64_t now = now_ms();
	if (now >= idle_end())
		quit();
	if (progress)
		tick(now);
}

[[noreturn]] void refuse(const char *why)
{
	warn(in_name, why);
	std::exit(1);
}

}  // namespace

// Standard input, or the line --line names in its place. A serial line is
// ours for the run, locked against other programs that would split its
// bytes with us. Our own terminal is the user's, and left alone.
void rd_open()
{
	if (!line.empty()) {
		in_name = line.c_str();
		if (int err = tty_open(in_name, 0))
			refuse(tty_why(err));
	}
	struct stat st;
	kind = fstat(0, &st) == 0 && S_ISREG(st.st_mode) ? file : pipe_like;
	if (!isatty(0)) {
		if (speed)
			bad_usage("--speed needs a serial line, and standard input is not a terminal");
		return;
	}
	kind = term;
	if (own_tty(0)) {
		if (speed)
			bad_usage("--speed needs a serial line, not your own terminal");
		if (line_mode(0))
			std::fprintf(stderr,
				"framecap: %s is a terminal in line mode; bytes may be changed (try stty raw -echo)\n",
				in_name);
		return;
	}
	if (int err = tty_lock(0))
		refuse(tty_why(err));
	ours = true;
}

// The line goes raw, at its speed, once the output file is open: a run that
// cannot open it leaves the line as it was. A line opened by name ignores
// the carrier for the run.
void rd_line()
{
	timed = idle_after || progress;
	if (timed)
		heard = now_ms();
	if (!ours)
		return;
	if (int err = tty_raw_in(0, {speed, !line.empty()})) {
		warn(in_name, tty_why(err));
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
			if (await(0, POLLIN, signal_pending, wait_ms()) == 0)
				quiet();
			n = take();
		} while (again(n));
	}
	if (n > 0) {
		size = static_cast<std::int32_t>(n);
		offset = 0;
		got += static_cast<std::uint64_t>(n);
		if (timed) {
			heard = now_ms();
			if (progress)
				tick(heard);
		}
		return;
	}
	if (n < 0)
		warn(in_name, errno);
	else if (hung_up())
		warn(in_name, EIO);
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
