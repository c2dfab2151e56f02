// log.cpp: see log.h.
#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "io.h"
#include "meter.h"
#include "say.h"
#include "sig.h"

namespace {

// When the input is a line that must be read on whatever the log's reader
// does, the log may fall behind by up to the whole buffer; past that, lines
// are dropped and counted.
char lbuf[1 << 20];
constexpr std::size_t piece = 1 << 16;  // written out once it holds this much
std::size_t lhead;           // first byte not yet written
std::size_t llen;
bool alive;
bool lag;                    // the log may fall behind
bool on_tty;                 // standard output is a terminal, maybe that of the status line
std::uint64_t dropped;       // log lines dropped since the last said
form shape;
bool packets;
char now[stamp_len + 1] = "1970-01-01T00:00:00.000Z";
std::int64_t now_at;  // ... in milliseconds

// Standard output failed. A reader that went away just ends the log; any
// other failure is worth a message and the exit status.
void lost(int err)
{
	if (err != EPIPE)
		warn("standard output", err);
	alive = false;
}

}  // namespace

void log_start(bool on, form f, bool each_packet)
{
	alive = on;
	shape = f;
	packets = each_packet;
	on_tty = isatty(1);
	log_clock();
}

form log_form()
{
	return shape;
}

void log_clock()
{
	now_at = wall_ms();
	utc_stamp(now, now_at);
}

const char *log_time()
{
	return now;
}

std::int64_t log_ms()
{
	return now_at;
}

void log_lag()
{
	own_pipe(1, O_WRONLY);
	lag = true;
}

bool log_alive()
{
	return alive;
}

bool log_packets()
{
	return alive && packets;
}

namespace {

// Room for n bytes: behind, what is written is moved out of the way,
// keeping the byte before it (whether a line was cut there still shows).
// False, and the line counted as dropped, when there is none.
[[gnu::noinline]] bool make_room(std::size_t n)
{
	if (lag)
		log_flush(false);
	if (lag && lhead > 1) {
		std::memmove(lbuf, lbuf + lhead - 1, llen - lhead + 1);
		llen -= lhead - 1;
		lhead = 1;
	}
	if (sizeof lbuf - llen >= n)
		return true;
	dropped++;
	return false;
}

}  // namespace

char *log_room()
{
	return sizeof lbuf - llen >= log_longest || make_room(log_longest) ? lbuf + llen : nullptr;
}

char *log_space(std::size_t &room)
{
	room = sizeof lbuf - llen;
	return lbuf + llen;
}

void log_put(const char *line, std::size_t n)
{
	if (!alive || (sizeof lbuf - llen < n && !make_room(n)))
		return;
	std::memcpy(lbuf + llen, line, n);
	llen += n;
}

void log_took(char *end)
{
	llen = static_cast<std::size_t>(end - lbuf);
}

bool log_full()
{
	return llen - lhead >= piece && alive;
}

bool log_behind()
{
	return lhead < llen && alive;
}

// A write cut short by a signal is taken up again once it is handled. The
// summary SIGUSR1 asks for goes out between whole lines, as standard error
// may be the same pipe: a line cut short is finished first.
bool log_flush(bool all)
{
	bool wait = all || !lag;
	if (lhead < llen && alive && on_tty)
		meter_clear(signal_pending);  // the status line makes way
	auto mid_line = [] { return lhead > 0 && lbuf[lhead - 1] != '\n'; };
	while (lhead < llen && alive) {
		bool mid = mid_line();
		std::size_t end = llen;
		if (mid)
			end = static_cast<std::size_t>(
				static_cast<char *>(std::memchr(lbuf + lhead, '\n', llen - lhead)) - lbuf + 1);
		lhead += put_all(1, lbuf + lhead, end - lhead, mid ? ending : signal_pending, wait ? -1 : 0);
		if (lhead == end)
			continue;
		if (errno == ETIMEDOUT)
			return true;  // the reader is behind; the rest waits
		if (!signal_pending())
			lost(errno);
		else if (ending() || !mid_line())
			return false;
	}
	lhead = llen = 0;
	if (dropped && alive) {
		std::string text = std::to_string(dropped) + " log lines dropped while it was not read";
		dropped = 0;
		note("standard output", text, ending);
	}
	return true;
}
