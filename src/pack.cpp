// pack.cpp: the stream framepack writes: the run-in, a HEADER packet, the
// file in DATA packets, a TRAILER packet and one filler byte, with check
// bytes 0, 1, 2, ... from the HEADER on, so no receiver warns.
#include "pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "fmt.h"
#include "io.h"
#include "meta.h"
#include "meter.h"
#include "say.h"
#include "signals.h"
#include "tty.h"
#include "wire.h"

const char *out_name = "standard output";
const char *out_dev;
bool progress;
bool reconnect;
volatile std::sig_atomic_t usr1;

namespace {

unsigned char out[1 << 16];  // the stream, written in large pieces
std::size_t olen;
std::size_t flush_at = sizeof out;  // written out once it holds this much
unsigned char seq;                  // check byte of the next packet

const char *reading = "standard input";  // the file, for messages
std::uint64_t sent;     // bytes of the file written out
std::uint64_t pending;  // ... and in out, not yet written
std::int64_t total;     // the file's size, or -1
sha digest;             // of the file's bytes, unless the stream is plain

bool asked()
{
	return usr1;
}

// "framepack: 1.1 MB of 5.0 MB sent (21%), 11.5 kB/s, 0:35, 2:08 left", in
// framecap's units, or without a known size "framepack: 1.1 MB sent, 11.5
// kB/s, 0:35"; at the end, no time left.
std::size_t status_line(char *buf, bool end)
{
	std::int64_t ms = meter_elapsed(now_ms());
	char *p = amount(text(buf, "framepack: "), sent);
	bool known = total >= 0 && sent <= static_cast<std::uint64_t>(total);  // a file may grow as it is read
	if (known) {
		std::uint64_t all = static_cast<std::uint64_t>(total);
		p = text(amount(text(p, " of "), all), " sent (");
		p = text(dec(p, all ? sent * 100 / all : 100), "%), ");
	} else {
		p = text(p, " sent, ");
	}
	p = text(rate(p, sent, ms), ", ");
	p = hms(p, ms);
	if (known && !end && sent > 0) {
		std::uint64_t left = static_cast<std::uint64_t>(total) - sent;
		p = text(hms(text(p, ", "), static_cast<std::int64_t>(left * static_cast<std::uint64_t>(ms) / sent)), " left");
	}
	return static_cast<std::size_t>(p - buf);
}

// The status line: a line of its own for SIGUSR1, which may come at any
// time; once a second with --progress.
void show(bool end)
{
	char s[256];
	bool ok = true;
	if (usr1) {
		usr1 = 0;
		ok = meter_show(s, status_line(s, end), true, nullptr);
	} else if (progress && (end || now_ms() >= meter_due())) {
		ok = meter_show(s, status_line(s, end), end, nullptr);
	}
	if (!ok)
		status = 1;  // an error, though there is nowhere to say so
}

// --reconnect: the line went away. Its descriptor is closed at once, so
// that the device can come back under its name, and the name is tried about
// every quarter second. The stream is one-way: what went out before the gap
// cannot be sent again from here, so once the line is back the run ends
// with an error that says so, and the file is to be sent again.
[[noreturn]] void wait_back()
{
	tty_gone_away(1);
	note(out_name, "line gone, waiting for it to come back", nullptr);
	for (;;) {
		int err = tty_open(out_dev, 1);
		if (err == 0)
			break;
		if (!tty_not_yet(err))
			die(out_name, err);
		await(-1, 0, asked, 250);
		answer();
	}
	fail(out_name, "line back, but what went out before cannot go on: send the file again");
}

// A line or a pipe that takes nothing for the grace period is given up, as
// the drain at the end gives up a line: what it holds is thrown away.
void drain()
{
	static const int stall = static_cast<int>(grace_seconds()) * 1000;
	std::size_t done = 0;
	while (done < olen) {
		done += put_all(1, out + done, olen - done, asked, stall);
		if (done == olen)
			break;
		if (usr1) {
			show(false);
			continue;
		}
		if (errno == EPIPE) {
			tty_restore();
			std::exit(1);  // the reader is gone; nothing to say
		}
		if (errno == ETIMEDOUT)
			stalled();
		if (reconnect && (errno == EIO || errno == ENXIO || errno == ENODEV))
			wait_back();
		die(out_name, errno);
	}
	olen = 0;
	sent += pending;
	pending = 0;
	show(false);
}

// How long a wait for input may last before the status line is due.
int status_due()
{
	return progress ? ms_until(meter_due()) : -1;
}

void emit(unsigned char type, const unsigned char *p, std::size_t n)
{
	if (sizeof out - olen < n + pk_lenoff)
		drain();
	std::size_t len = n + pk_lenoff;
	unsigned char *o = out + olen;
	*o++ = pk_start;
	*o++ = type;
	*o++ = static_cast<unsigned char>(len >> 8);
	*o++ = static_cast<unsigned char>(len & 0xFF);
	if (n > 0)
		std::memcpy(o, p, n);
	o += n;
	*o++ = seq++;
	olen = static_cast<std::size_t>(o - out);
	if (type == pk_data) {
		pending += n;
		if (digest.ctx)
			sha_add(digest, p, n);
	}
	if (olen >= flush_at)
		drain();
}

// The file read is as it was when it was opened, or the run fails: one that
// changed while it was read (it grew or shrank, or was written in place) may
// have been sent torn, and no TRAILER vouches for it. Judged by its size and
// its time of change then and now, and by the bytes read of it.
void still_as_opened(int fd, const char *name, const struct stat &was, std::uint64_t taken)
{
	struct stat now;
	if (fstat(fd, &now) != 0)
		die(name, errno);
	if (now.st_size == was.st_size && taken == static_cast<std::uint64_t>(was.st_size) &&
		now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec)
		return;
	fail(name, "changed while it was read");
}

}  // namespace

void interrupted(int sig)
{
	if (sig == SIGINT || sig == SIGQUIT)
		meter_echoed();  // ^C or ^\ stands where the cursor was
	char s[512];
	if (progress)
		meter_show(s, status_line(s, true), true, nullptr);
	else
		meter_clear(nullptr);
	char *p = text(s, "framepack: ");
	p = text(text(p, reading, 256), ": interrupted; not all of it was sent\n");
	ssize_t r = write(2, s, static_cast<std::size_t>(p - s));
	(void)r;  // nothing more can be done
}

void answer()
{
	if (usr1)
		show(true);
}

void stalled()
{
	bool line = isatty(1);
	if (line)
		tcflush(1, TCOFLUSH);
	unsigned g = grace_seconds();
	std::string why = std::string(line ? "nothing went out on the line" : "nothing was read") + " for " +
		std::to_string(g) + (g == 1 ? " second" : " seconds");
	fail(out_name, why.c_str());
}

void fail(const char *what, const char *why)
{
	tty_restore();
	warn(what, why);
	std::exit(1);
}

void die(const char *what, int err)
{
	fail(what, std::strerror(err));
}

// Whole packets of chunk bytes from whatever the reads return; the rest
// waits for the next read, or goes out short at the end. Before a read of
// live input that would wait, what is on hand goes out.
void pack(int fd, const char *name, const struct stat *file, int chunk, std::size_t piece, const char *sent_as,
	bool plain)
{
	bool live = !file;
	std::int64_t size = file ? file->st_size : -1;
	std::uint64_t taken = 0;  // bytes read of it
	total = size;
	reading = name;
	flush_at = std::min(piece, sizeof out);
	static const unsigned char zeros[runin_len] = {};
	seq = static_cast<unsigned char>(256 - runin_frames);
	for (int i = 0; i < runin_frames; i++)
		emit(pk_runin, zeros, sizeof zeros);
	std::string head = plain ? "" : meta_header(sent_as, size, pk_maxlen);
	emit(pk_header, reinterpret_cast<const unsigned char *>(head.data()), head.size());
	if (!plain)
		sha_begin(digest);
	static unsigned char in[1 << 16];
	std::size_t have = 0;
	for (;;) {
		show(false);
		if (live && !ready(fd)) {
			if (have > 0)
				emit(pk_data, in, have);
			have = 0;
			drain();
			await(fd, POLLIN, asked, status_due());
			continue;
		}
		ssize_t r = read(fd, in + have, sizeof in - have);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			await(fd, POLLIN, asked, status_due());
			continue;
		}
		if (r < 0)
			die(name, errno);
		if (r == 0 && tty_gone(fd))
			fail(name, "line hung up");  // no TRAILER: the file did not all come
		if (r == 0)
			break;
		taken += static_cast<std::uint64_t>(r);
		if (file && taken > static_cast<std::uint64_t>(size))
			still_as_opened(fd, name, *file, taken);  // it grew: it is not
		have += static_cast<std::size_t>(r);
		std::size_t at = 0;
		for (; have - at >= static_cast<std::size_t>(chunk); at += chunk)
			emit(pk_data, in + at, chunk);
		std::memmove(in, in + at, have - at);
		have -= at;
	}
	if (file)
		still_as_opened(fd, name, *file, taken);
	if (have > 0)
		emit(pk_data, in, have);

	std::string tail;
	if (!plain) {
		unsigned char d[sha_len];
		sha_end(digest, d);
		tail = meta_trailer(d);
	}
	emit(pk_trailer, reinterpret_cast<const unsigned char *>(tail.data()), tail.size());
	if (olen == sizeof out)
		drain();
	out[olen++] = 0;  // for receivers that act on a packet when the next byte comes
	drain();
	show(true);
}
