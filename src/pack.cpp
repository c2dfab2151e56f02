// pack.cpp: the stream framepack writes: a HEADER packet, the file in DATA
// packets, a TRAILER packet and one filler byte, with check bytes 0, 1, 2,
// ... so no receiver warns.
#include "pack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "io.h"
#include "tty.h"
#include "wire.h"

namespace {

unsigned char out[1 << 16];  // the stream, written in large pieces
std::size_t olen;
unsigned char seq;  // check byte of the next packet

void drain()
{
	std::size_t done = put_all(1, out, olen, nullptr);
	if (done < olen) {
		if (errno == EPIPE) {
			tty_restore();
			std::exit(1);  // the reader is gone; nothing to say
		}
		die("standard output", errno);
	}
	olen = 0;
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
}

}  // namespace

void die(const char *what, int err)
{
	tty_restore();
	std::fprintf(stderr, "framepack: %s: %s\n", what, std::strerror(err));
	std::exit(1);
}

// Whole packets of chunk bytes from whatever the reads return; the rest
// waits for the next read, or goes out short at the end. Before a read of
// live input that would wait, what is on hand goes out.
void pack(int fd, const char *name, bool live, int chunk)
{
	emit(pk_header, nullptr, 0);
	static unsigned char in[1 << 16];
	std::size_t have = 0;
	for (;;) {
		if (live && !ready(fd)) {
			if (have > 0)
				emit(pk_data, in, have);
			have = 0;
			drain();
		}
		ssize_t r = read(fd, in + have, sizeof in - have);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			await(fd, POLLIN, nullptr);
			continue;
		}
		if (r < 0)
			die(name, errno);
		if (r == 0)
			break;
		have += static_cast<std::size_t>(r);
		std::size_t at = 0;
		for (; have - at >= static_cast<std::size_t>(chunk); at += chunk)
			emit(pk_data, in + at, chunk);
		std::memmove(in, in + at, have - at);
		have -= at;
	}
	if (have > 0)
		emit(pk_data, in, have);

	emit(pk_trailer, nullptr, 0);
	if (olen == sizeof out)
		drain();
	out[olen++] = 0;  // for receivers that act on a packet when the next byte comes
	drain();
}
