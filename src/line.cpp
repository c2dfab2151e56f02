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
// from high to low, then the rest, each standard rate from 9600 up once: a
// lap takes a few seconds. A device slower than that needs its --speed.
constexpr const char *probe_rates[] = {"115200", "230400", "460800", "921600", "57600", "38400", "19200", "9600",
	"500000", "576000", "1000000", "1152000", "1500000", "2000000", "3000000", "4000000"};
constexpr int rate_count = static_cast<int>(std::size(probe_rates));

bool hunting;        // no speed is found yet
bool hunt_back;      // ... and the line went away while it was hunted
int rate_at = -1;    // the rate being tried, in probe_rates
speed_t trying;      // ... as termios has it
std::int64_t until;  // ... until then; never before a byte has come at it
bool tried;          // a rate of this lap of them was taken
int refused;         // why the last rate was not

// Found, the speed is doubted when the stream stops framing: this many
// bytes framed with no packet.
constexpr std::uint64_t doubt_after = 4096;
std::uint64_t packets_seen, framed_from;  // the packets counted, and the input position, when one last came

// The line's rate is set, or found: the longest frame takes this long at
// it, with a start and a stop bit a byte.
void rate_is(unsigned long bps)
{
	frame_ms = 500;
	if (bps)
		frame_ms = std::max<std::int64_t>(500, (pk_lenoff + pk_maxlen) * 10 * 1000 / static_cast<std::int64_t>(bps));
}

// How long to listen at bps once bytes come, unless what came holds the
// start of a frame: long enough for the rest of the longest frame and the
// next one's header, in which a frame begins at the right rate. Frames that
// begin are waited for (pk_wants), so the window grows with what arrives.
std::int64_t listen_ms(unsigned long bps)
{
	return static_cast<std::int64_t>((pk_lenoff + pk_maxlen + 8) * 10 * 1000 / bps) + 20;
}

// The rate being tried, in bits a second.
unsigned long tried_bps()
{
	return std::strtoul(probe_rates[rate_at], nullptr, 10);
}

// A frame that began in what came at the rate tried waits for its rest,
// and there is room in the block for it.
bool rest_awaited()
{
	return pk_wants(in.data, in.size) > in.size && in.size < blk;
}

// The device open as the input: what its name, or standard input, leads
// to now; "" when that cannot be said.
std::string open_path()
{
	char found[256];
	ssize_t n = readlink("/proc/self/fd/0", found, sizeof found - 1);
	return n > 0 ? std::string(found, static_cast<std::size_t>(n)) : "";
}

// --reconnect: a line that went away as it was set up is waited for, as
// one that goes away while it is read. True when err says so.
bool went_away(int err)
{
	if (!opt.reconnect || (err != EIO && err != ENXIO && err != ENODEV))
		return false;
	line_gone();
	return true;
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
		if (went_away(err))
			return true;
		if (err) {
			warn(in_name, tty_why(err));
			return false;
		}
		tried = true;
		trying = sp;
		until = never;  // a silent line is no proof against a rate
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
			event_line("waiting", opt.dev, "", 0);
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

namespace {

// The hunt for the speed begins, from the first rate of a lap.
bool hunt()
{
	hunting = true;
	rate_at = -1;
	tried = false;
	refused = 0;
	event_line("hunting", opt.dev, open_path(), 0);
	return next_rate();
}

}  // namespace

bool line_start()
{
	if (!ours || away)
		return true;  // a line that is not there yet is set up when it comes
	if (int err = tty_raw_in(0, {speed, by_name})) {
		if (went_away(err))
			return true;
		warn(in_name, tty_why(err));
		return false;
	}
	set_up = true;
	if (opt.speed_auto && !speed)
		return hunt();
	rate_is(tty_bps(0));
	return true;
}

bool line_hunting()
{
	return hunting;
}

const char *line_trying()
{
	return hunting && rate_at >= 0 ? probe_rates[rate_at] : nullptr;
}

// Nothing read before the proof counts; from the first of the two frames
// on, it is the input. Without a proof, the rate is listened at until its
// window is over and no frame that began waits for its rest. False when
// the line takes no rate (said).
bool line_heard()
{
	std::int32_t at = pk_proves(in.data, in.size);
	if (at < 0) {
		std::int64_t now = now_ms();
		if (until == never)
			until = now + listen_ms(tried_bps());
		return now >= until && !rest_awaited() ? next_rate() : true;
	}
	rd_from(at);
	speed = trying;
	hunting = false;
	packets_seen = tally.packets;
	framed_from = rd_pos();
	unsigned long bps = tried_bps();
	rate_is(bps);
	note(in_name, std::string(probe_rates[rate_at]) + " baud", ending);
	event_line("speed", opt.dev, open_path(), bps);
	return true;
}

// It counts only the bytes before the block just read, which the framing
// has seen. A speed that was found is hunted again; one given is doubted
// once, aloud.
bool line_check_speed()
{
	static bool said;
	if (said || !speed || !ours)
		return true;
	std::uint64_t framed = rd_pos();
	if (tally.packets != packets_seen) {
		packets_seen = tally.packets;
		framed_from = framed;
		return true;
	}
	if (framed - framed_from < doubt_after)
		return true;
	std::string msg = "no packet in " + std::to_string(framed - framed_from) + " bytes at " +
		std::to_string(tty_bps(0)) + " baud";
	if (!opt.speed_auto) {
		said = true;
		note(in_name, msg + ": wrong speed?", ending);
		return true;
	}
	note(in_name, msg + ": hunting again", ending);
	speed = 0;
	frame_drop();
	return hunt();
}

void line_gone()
{
	note(in_name, "line gone, waiting for it to come back", ending);
	event_line("gone", opt.dev, "", 0);
	tty_gone_away(0);
	rd_clear();
	frame_drop();
	away = true;
	retry_at = now_ms();
	hunt_back = hunting;  // the hunt begins again when the line is back
	hunting = false;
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
	if (hunting && now >= until) {
		if (rest_awaited()) {
			until = never;  // until more comes
			return true;
		}
		return next_rate();
	}
	if (!away || now < retry_at)
		return true;
	int err = reopen();
	if (err == 0) {
		away = false;
		bool first = !set_up;
		// The name may lead elsewhere now: the device that answered is said.
		std::string found = open_path();
		note(in_name, found.empty() ? "line back" : "line back as " + found, ending);
		event_line("back", opt.dev, found, tty_bps(0));
		rd_start();
		if (!first)
			tally.reconnects++;
		if (first || hunt_back)
			return line_start();
		rate_is(tty_bps(0));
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
