// events.cpp: see events.h.
#include "events.h"

#include <string>

#include "json.h"
#include "log.h"
#include "packet.h"

namespace {

bool on;

// An event's line, written as its fields are given, in place: fields run
// to 1024 bytes at most but for the strings of a path or a name, whose room
// is worked out. Its time is that of the block whose bytes it is about, as
// a packet's is; events that are not about bytes read the clock afresh
// first, which moves the block's time on too, so that the times of the log
// never go back.
struct line {
	char fixed[1024];
	std::string big;  // when there are such strings
	char *start, *p;
	explicit line(const char *event, std::size_t strings = 0) : start(fixed)
	{
		if (strings) {
			big.resize(sizeof fixed + strings);
			start = big.data();
		}
		p = json_open(start, log_time(), event);
	}
	line &num(const char *key, std::uint64_t v)
	{
		p = json_num(p, key, v);
		return *this;
	}
	line &flag(const char *key, bool v)
	{
		p = json_bool(p, key, v);
		return *this;
	}
	line &str(const char *key, const char *s, std::size_t n)
	{
		p = json_str(p, key, s, n);
		return *this;
	}
	line &str(const char *key, const std::string &v)
	{
		return str(key, v.data(), v.size());
	}
	void put()
	{
		p = json_close(p);
		log_put(start, static_cast<std::size_t>(p - start));
	}
};

// Skipped events shown in the current second, and those held back since.
std::int64_t second = -1;
unsigned shown;
std::uint64_t held, held_bytes;

void skipped(const skip_run &r)
{
	std::int64_t sec = log_ms() / 1000;
	if (sec != second) {
		second = sec;
		shown = 0;
	}
	if (shown == 10) {
		held++;
		held_bytes += r.bytes;
		return;
	}
	shown++;
	static const char hex[] = "0123456789abcdef";
	char first[2 * sizeof r.first];
	for (unsigned i = 0; i < r.n; i++) {
		first[2 * i] = hex[r.first[i] >> 4];
		first[2 * i + 1] = hex[r.first[i] & 15];
	}
	line l("skipped");
	l.num("offset", r.at).num("bytes", r.bytes).str("hex", first, 2 * r.n);
	if (held)
		l.num("held_back", held).num("held_back_bytes", held_bytes);
	held = held_bytes = 0;
	l.put();
}

}  // namespace

void events_start(bool want)
{
	on = want;
	if (on)
		frame_track_skips();
}

bool events_on()
{
	return on;
}

void event_skips(skips which)
{
	if (!on)
		return;
	bool final = which == skips::at_end;
	if (which != skips::waiting)
		frame_skips_close(final);
	for (skip_run r; frame_skipped(r);)
		skipped(r);
	std::uint64_t bytes;
	if (std::uint64_t runs = frame_held_back(bytes)) {
		held += runs;
		held_bytes += bytes;
	}
	if (final && held) {
		line("skipped").num("held_back", held).num("held_back_bytes", held_bytes).put();
		held = held_bytes = 0;
	}
}

void event_sequence(int expected, int saw, std::uint64_t offset)
{
	if (!on)
		return;
	event_skips(skips::waiting);
	line("sequence").num("expected", static_cast<std::uint64_t>(expected)).num("saw", static_cast<std::uint64_t>(saw)).num("offset", offset).put();
}

void event_file(const file_event &f)
{
	if (!on)
		return;
	event_skips(skips::waiting);
	line l("file", json_max(f.path.size()) + json_max(f.name.size()));
	l.str("path", f.path);
	if (!f.name.empty())
		l.str("name", f.name);
	l.num("bytes", f.bytes);
	if (f.sized)
		l.num("size", f.size);
	if (!f.sha.empty())
		l.str("sha256", f.sha);
	l.str("verdict", f.verdict);
	if (f.cause)
		l.str("cause", f.cause);
	l.put();
}

void event_line(const char *state, const std::string &device, const std::string &path, unsigned long rate)
{
	if (!on)
		return;
	event_skips(skips::waiting);
	log_clock();
	const std::string given = device.empty() ? "standard input" : device;
	line l("line", json_max(given.size()) + json_max(path.size()));
	l.str("state", state).str("device", given);
	if (!path.empty())
		l.str("path", path);
	if (rate)
		l.num("rate", rate);
	l.put();
}

void event_exec(const std::string &path, int status, int sig)
{
	if (!on)
		return;
	event_skips(skips::waiting);
	log_clock();
	line l("exec", json_max(path.size()));
	l.str("path", path);
	if (sig)
		l.num("signal", static_cast<std::uint64_t>(sig));
	else
		l.num("status", static_cast<std::uint64_t>(status));
	l.put();
}

void event_summary(const figures &f)
{
	if (!on)
		return;
	event_skips(skips::waiting);
	log_clock();
	line("summary")
		.num("packets", f.seen.packets)
		.num("data", f.seen.datas)
		.num("bytes_written", f.written)
		.num("out_of_sequence", f.seen.broken)
		.num("bytes_skipped", f.skipped)
		.flag("trailer", f.seen.trailer)
		.num("verified", f.files_verified)
		.num("reconnects", f.seen.reconnects)
		.put();
}
