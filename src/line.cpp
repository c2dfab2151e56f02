// line.cpp: see line.h.
#include "line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "cli.h"
#include "events.h"
#include "input.h"
#include "meter.h"
#include "packet.h"
#include "say.h"
#include "sig.h"
#include "stats.h"
#include "tty.h"

namespace {

bool ours;     // a serial line, ours for the run
bool by_name;  // ... opened by its name with --line
speed_t speed; // its speed for the run; 0: as it was

bool set_up;           // the line was set up for the run once
std::int64_t frame_ms = 500;  // the longest frame at the line's rate, 0.5 s at least
bool away;             // --reconnect: the line is gone, or not there yet
std::int64_t retry_at; // ... and its name is tried again then

// --speed auto: the rates tried, 115200 first, then the other common ones
// from high to low (a high one is tried in a moment), then the rest, each
// standard rate once.
constexpr const char *probe_rates[] = {"115200", "230400", "460800", "921600", "57600", "38400", "19200", "9600",
	"4800", "2400", "1200", "500000", "576000", "1000000", "1152000", "1500000", "2000000", "3000000", "4000000",
	"600", "300"};
constexpr int rate_count = static_cast<int>(std::size(probe_rates));

bool hunting;        // no speed is found yet
int rate_at = -1;    // the rate being tried, in probe_rates
speed_t trying;      // ... as termios has it
std::int64_t until;  // ... until then
bool tried;          // a rate of this lap of them was taken
int refused;         // why the last rate was not

// The line's rate is set, or found: the longest frame takes this long at
// it, with a start and a stop bit a byte.
void rate_is(unsigned long bps)
{
	frame_ms = 500;
	if (bps)
		frame_ms = std::max<std::int64_t>(500, (pk_lenoff + pk_maxlen) * 10 * 1000 / static_cast<std::int64_t>(bps));
}

// How long to listen at bps: enough for three of the longest frames, so that
// two whole ones follow each other in what comes.
std::int64_t listen_ms(unsigned long bps)
{
	return static_cast<std::int64_t>(3 * (pk_lenoff + pk_maxlen) * 10 * 1000 / bps) + 50;
}

// The next rate the line takes, listened at from now on. At a wrong rate a
// UART hands over garbage in which a frame may pass by chance; two in
// sequence do not. False when a whole lap found none the line takes.
bool next_rate()
{
	for (;;) {
		if (++rate_at == rate_count) {
			if (!tried) {
				warn(in_name, tty_why(refused));
				return false;
			}
			rate_at = 0;
			tried = false;
			refused = 0;
		}
		speed_t sp = tty_speed(probe_rates[rate_at]);
		if (!sp)
			continue;
		int err = tty_raw_in(0, {sp, by_name});
		tcflush(0, TCIFLUSH);
		rd_gather();
		// Not every adapter makes every rate: one it refuses is passed by.
		if (err == tty_no_speed || err == EINVAL) {
			refused = err;
			continue;
		}
		if (err) {
			warn(in_name, tty_why(err));
			return false;
		}
		tried = true;
		trying = sp;
		until = now_ms() + listen_ms(std::strtoul(probe_rates[rate_at], nullptr, 10));
		return true;
	}
}

// Open the line again by its name, lock it, set it raw and at its speed,
// and throw away what it held. 0, or an errno value (-1: it would not go
// raw).
int reopen()
{
	if (int err = tty_open(opt.dev.c_str(), 0))
		return err;
	int err = tty_lock(0);
	if (!err)
		err = tty_raw_in(0, {speed, by_name});
	if (!err)
		tcflush(0, TCIFLUSH);
	return err;
}

}  // namespace

// Our own terminal is the user's, and left alone; any other is a serial
// line, ours for the run, locked against other programs that would split
// its bytes with us.
bool line_open()
{
	speed = opt.speed;
	if (!opt.dev.empty()) {
		in_name = opt.dev.c_str();
		by_name = true;
		if (int err = tty_open(opt.dev.c_str(), 0)) {
			if (!opt.reconnect || !tty_not_yet(err)) {
				warn(in_name, tty_why(err));
				return false;
			}
			// --reconnect: a line not there yet is waited for, as one that
			// went away is.
			note(in_name, "waiting for it", ending);
			event_line("waiting", opt.dev, 0);
			ours = away = true;
			retry_at = now_ms();
			return true;
		}
	}
	rd_start();
	bool fixed = opt.speed || opt.speed_auto;
	if (!isatty(0)) {
		if (fixed)
			usage("--speed needs a serial line, and standard input is not a terminal");
		return !fixed;
	}
	if (own_tty(0)) {
		if (fixed) {
			usage("--speed needs a serial line, not your own terminal");
			return false;
		}
		if (line_mode(0))
			std::fprintf(stderr, "%s: %s is a terminal in line mode; bytes may be changed (try stty raw -echo)\n",
				prog, in_name);
		return true;
	}
	if (int err = tty_lock(0)) {
		warn(in_name, tty_why(err));
		return false;
	}
	ours = true;
	return true;
}

bool line_ours()
{
	return ours;
}

bool line_start()
{
	if (!ours || away)
		return true;  // a line that is not there yet is set up when it comes
	if (int err = tty_raw_in(0, {speed, by_name})) {
		warn(in_name, tty_why(err));
		return false;
	}
	set_up = true;
	if (!opt.speed_auto) {
		rate_is(tty_bps(0));
		return true;
	}
	hunting = true;
	event_line("hunting", opt.dev, 0);
	return next_rate();
}

bool line_hunting()
{
	return hunting;
}

// Nothing read before the proof counts; from the first of the two frames
// on, it is the input.
bool line_heard()
{
	std::int32_t at = pk_proves(in.data, in.size);
	if (at < 0)
		return false;
	rd_from(at);
	speed = trying;
	hunting = false;
	rate_is(std::strtoul(probe_rates[rate_at], nullptr, 10));
	note(in_name, std::string(probe_rates[rate_at]) + " baud", ending);
	event_line("speed", opt.dev, std::strtoul(probe_rates[rate_at], nullptr, 10));
	return true;
}

// It counts only the bytes before the block just read, which the framing
// has seen.
void line_check_speed()
{
	static std::uint64_t packets, from;
	static bool said;
	if (said || !speed || !ours)
		return;
	std::uint64_t framed = rd_pos();
	if (tally.packets != packets) {
		packets = tally.packets;
		from = framed;
	} else if (framed - from >= 4096) {
		said = true;
		std::string msg = "no packet in " + std::to_string(framed - from) + " bytes at " +
			std::to_string(tty_bps(0)) + " baud: wrong speed?";
		note(in_name, msg, ending);
	}
}

void line_gone()
{
	note(in_name, "line gone, waiting for it to come back", ending);
	event_line("gone", opt.dev, 0);
	tty_gone_away(0);
	rd_clear();
	frame_drop();
	away = true;
	retry_at = now_ms();
}

bool line_away()
{
	return away;
}

std::int64_t line_frame_ms()
{
	return ours && !away && !hunting ? frame_ms : never;
}

std::int64_t line_due()
{
	return away ? retry_at : hunting ? until : never;
}

// Away, the line's name is tried about every quarter second; when it opens
// the line is set up again and the capture goes on into the same file.
bool line_on_time(std::int64_t now)
{
	if (hunting && now >= until)
		return next_rate();
	if (!away || now < retry_at)
		return true;
	int err = reopen();
	if (err == 0) {
		away = false;
		bool first = !set_up;
		note(in_name, "line back", ending);
		event_line("back", opt.dev, tty_bps(0));
		rd_start();
		if (first)
			return line_start();
		rate_is(tty_bps(0));
		tally.reconnects++;
		return true;
	}
	if (!tty_not_yet(err)) {
		away = false;
		warn(in_name, tty_why(err));
		return false;
	}
	retry_at = now + 250;
	return true;
}
