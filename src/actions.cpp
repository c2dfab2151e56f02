// actions.cpp: see actions.h.
#include "actions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "cli.h"
#include "events.h"
#include "fmt.h"
#include "input.h"
#include "json.h"
#include "log.h"
#include "meter.h"
#include "out.h"
#include "packet.h"
#include "stats.h"

namespace {

// The start of a text log line: the time, with --timestamps.
char *stamp(char *p)
{
	std::memcpy(p, log_time(), stamp_len);
	p[stamp_len] = ' ';
	return p + stamp_len + 1;
}

// A packet event of --json, for the packet in pk: the runs of bytes skipped
// before it were said first.
[[gnu::noinline]] void json_packet(char *p, const char *name)
{
	p = json_open(p, log_time(), "packet");
	p = json_str(p, "type", name, std::strlen(name));
	p = json_num(p, "length", static_cast<std::uint64_t>(pk.length));
	p = json_num(p, "check", pk.check);
	p = json_num(p, "offset", pk_offset());
	log_took(json_close(p));
}

// The log line of the packet in pk: "TYPE length: n check: c", after the
// time with --timestamps; with --json, a packet event.
template <std::size_t n> [[gnu::always_inline]] inline void log_packet(const char (&head)[n], const char *name)
{
	char *p = log_room();
	if (!p)
		return;
	form f = log_form();
	if (f == form::json) {
		json_packet(p, name);
		return;
	}
	if (f == form::stamped)
		p = stamp(p);
	p = text(p, head);
	p = text(dec(p, static_cast<std::uint64_t>(pk.length)), " check: ");
	p = dec(p, pk.check);
	*p++ = '\n';
	log_took(p);
}

// A check byte out of sequence: counted against the run and the file, and
// logged under -v, or with --json. Kept out of line, as it is rare.
[[gnu::noinline]] void missed(int want)
{
	tally.broken++;
	out_broke();
	if (events_on()) {
		event_sequence(want, pk.check, pk_offset());
		return;
	}
	char *p;
	if (log_packets() && (p = log_room())) {
		if (log_form() == form::stamped)
			p = stamp(p);
		p = text(p, "PACKET OUT OF SEQUENCE: Expected:");
		p = text(dec(p, static_cast<std::uint64_t>(want)), " Saw:");
		p = dec(p, pk.check);
		*p++ = '\n';
		log_took(p);
	}
}

// TRAILER and DATA packets carry the previous packet's check byte plus one.
void sequence()
{
	int want = (prev + 1) & 0xFF;
	if (want != pk.check)
		missed(want);
}

// Every packet but DATA to an open file: rarer, and some of them begin or
// end a file.
[[gnu::noinline]] unsigned act_other()
{
	if (out_waits(pk.type))
		return act_wait;
	tally.packets++;
	tally.payload += static_cast<std::uint64_t>(pk.length);
	event_skips(skips::before_packet);
	unsigned r = 0;
	bool out_full = false;
	switch (pk.type) {
	case pk_data:
		tally.datas++;
		if (log_packets())
			log_packet("DATA length: ", "DATA");
		if (out_open())
			out_full = out_put(pk.pay, static_cast<std::size_t>(pk.length));
		sequence();
		break;
	case pk_header:
		if (log_packets())
			log_packet("HEADER length: ", "HEADER");
		out_header(pk.pay, static_cast<std::size_t>(pk.length));
		break;
	case pk_trailer:
		if (log_packets())
			log_packet("TRAILER length: ", "TRAILER");
		sequence();
		tally.trailer = true;
		out_trailer(pk.pay, static_cast<std::size_t>(pk.length));  // later DATA goes nowhere, or, with --each, to the next file
		if (opt.once)
			r |= act_done;
		break;
	case pk_keyin:
		if (log_packets())
			log_packet("KEY IN length: ", "KEY IN");
		break;
	}
	if (out_untold())
		r |= act_told;
	return r | (out_full ? act_full : 0u);
}

}  // namespace

// A burst: the DATA packets that follow the one just acted on in the block,
// each with its header (the same type and length) and the next check byte,
// handed to the file and the log in one tight loop. How many may go is
// worked out before it: the frames whole in the block, the payloads until
// the output buffer's edge, the log lines that fit. The counters, pk and
// prev are settled once, at its end; anything else (a break in the
// sequence, another type or length, the block's edge) ends it, and the
// general way goes on from there.

// The log line of a packet of the burst up to its check byte, built once a
// burst, and copied as 16-byte moves: "DATA length: 767 check: " is 24
// bytes, 49 after the time, and the JSON event's start 87.
struct line_head {
	char s[96];
	std::size_t n;
};

// The check byte's digits and the newline, four bytes each, and how many
// of them count.
struct line_end {
	char s[4];
	unsigned char n;
};

constexpr std::array<line_end, 256> line_ends = [] {
	std::array<line_end, 256> t{};
	for (int v = 0; v < 256; v++) {
		line_end &e = t[static_cast<std::size_t>(v)];
		e.n = static_cast<unsigned char>(v < 10 ? 2 : v < 100 ? 3 : 4);
		for (int i = e.n - 2, x = v; i >= 0; i--, x /= 10)
			e.s[i] = static_cast<char>('0' + x % 10);
		e.s[e.n - 1] = '\n';
	}
	return t;
}();

// The offsets of a burst's packets in decimal, one step (under 1000)
// apart: each the last with the step's three digits added. The digits end
// at d[24], '0' before the first that counts, and are copied as 24 bytes
// from the first.
struct decimal {
	char d[48];
	int first;
	unsigned char by[3];  // the step's digits, last first
	void start(std::uint64_t v, unsigned step)
	{
		first = 24;
		std::memset(d, '0', 24);
		std::memset(d + 24, 0, 24);
		do
			d[--first] = static_cast<char>('0' + v % 10);
		while ((v /= 10) != 0);
		for (unsigned char &b : by) {
			b = static_cast<unsigned char>(step % 10);
			step /= 10;
		}
	}
	void add()
	{
		unsigned carry = 0;
		int i = 23;
		for (int k = 0; k < 3; k++, i--) {
			unsigned x = static_cast<unsigned>(d[i] - '0') + by[k] + carry;
			carry = x >= 10;
			d[i] = static_cast<char>('0' + x - 10 * carry);
		}
		for (; carry; i--) {
			carry = d[i] == '9';
			d[i] = carry ? '0' : static_cast<char>(d[i] + 1);
		}
		while (d[first - 1] != '0')  // d[0] stays '0'
			first--;
	}
	char *put(char *p) const
	{
		std::memcpy(p, d + first, 24);
		return p + 24 - first;
	}
};

// A payload of n bytes: one 16-byte move (moves 1), two (moves 2), or a
// copy of its length (moves 0). The moves may read and write past it: the
// block and the buffer have room for that.
template <int moves> inline void move(unsigned char *d, const unsigned char *s, std::size_t n)
{
	if (moves == 0) {
		std::memcpy(d, s, n);
		return;
	}
	std::memcpy(d, s, 16);
	if (moves == 2)
		std::memcpy(d + 16, s + 16, 16);
}

// What the burst writes to the log for each packet: nothing, a text line
// (after the time, with --timestamps), a JSON packet event; and in how many
// 16-byte moves the line's start is copied.
enum class says { nothing, text, stamped, json };

constexpr int head_moves(says log)
{
	return log == says::text ? 2 : log == says::stamped ? 4 : 6;
}

// At most n frames from q on, of payload length len, the first with check
// byte c + 1, their header head. Returns where the burst stopped.
template <says log, int moves>
const unsigned char *burst_run(const unsigned char *q, std::int32_t n, std::uint32_t head, std::int32_t len,
	unsigned char &c, unsigned char *&o, char *&l, const line_head &lh)
{
	const std::size_t step = static_cast<std::size_t>(len + pk_lenoff);
	const unsigned char *end = q + static_cast<std::size_t>(n) * step;
	const std::size_t k = static_cast<std::size_t>(len);
	decimal at;  // the JSON log's offsets alone
	if (log == says::json)
		at.start(rd_at(static_cast<std::int32_t>(q - in.data)), static_cast<unsigned>(step));
	for (unsigned char next = static_cast<unsigned char>(c + 1); q < end; q += step, next++) {
		std::uint32_t h;
		std::memcpy(&h, q, 4);
		if (h != head || q[4 + k] != next)
			break;
		move<moves>(o, q + 4, k);
		o += k;
		if (log != says::nothing) {
			for (int i = 0; i < head_moves(log); i++)
				std::memcpy(l + 16 * i, lh.s + 16 * i, 16);
			l += lh.n;
			std::memcpy(l, line_ends[next].s, 4);
		}
		if (log == says::text || log == says::stamped)
			l += line_ends[next].n;
		if (log == says::json) {
			l += line_ends[next].n - 1;
			std::memcpy(l, ",\"offset\":      ", 16);
			l = at.put(l + 10);
			*l++ = '}';
			*l++ = '\n';
			at.add();
		}
		c = next;
	}
	return q;
}

template <says log> unsigned burst()
{
	const std::int32_t len = pk.length;
	const std::int32_t step = len + pk_lenoff;
	std::int32_t n = (in.size - in.offset) / step;
	std::size_t to_edge;
	unsigned char *o = out_space(to_edge);
	if (len > 0)
		n = std::min<std::int64_t>(n, (to_edge + static_cast<std::size_t>(len) - 1) / static_cast<std::size_t>(len));
	line_head lh{};
	char *l = nullptr;
	if (log != says::nothing) {
		char *p = lh.s;
		if (log == says::json) {
			p = json_open(p, log_time(), "packet");
			p = json_str(p, "type", "DATA", 4);
			p = text(json_num(p, "length", static_cast<std::uint64_t>(len)), ",\"check\":");
		} else {
			if (log == says::stamped)
				p = stamp(p);
			p = text(dec(text(p, "DATA length: "), static_cast<std::uint64_t>(len)), " check: ");
		}
		lh.n = static_cast<std::size_t>(p - lh.s);
		std::size_t room;
		l = log_space(room);
		std::size_t longest = lh.n + (log == says::json ? 37 : 4), slack = 16 * head_moves(log) + 32;
		n = room < slack ? 0 : std::min<std::int64_t>(n, (room - slack) / longest);
	}
	if (n <= 0)
		return 0;
	const unsigned char h[4] = {pk_start, pk_data, static_cast<unsigned char>(step >> 8),
		static_cast<unsigned char>(step & 0xFF)};
	std::uint32_t head;
	std::memcpy(&head, h, 4);
	const unsigned char *from = in.data + in.offset;
	unsigned char c = pk.check;
	const unsigned char *q = len <= 16 ? burst_run<log, 1>(from, n, head, len, c, o, l, lh)
		: len <= 32		   ? burst_run<log, 2>(from, n, head, len, c, o, l, lh)
					   : burst_run<log, 0>(from, n, head, len, c, o, l, lh);
	if (q == from)
		return 0;
	std::uint64_t k = static_cast<std::uint64_t>(q - from) / static_cast<std::uint64_t>(step);
	tally.packets += k;
	tally.datas += k;
	tally.payload += k * static_cast<std::uint64_t>(len);
	prev = static_cast<unsigned char>(c - 1);
	pk.check = c;
	pk.pay = q - step + 4;
	in.offset = static_cast<std::int32_t>(q - in.data);
	if (log != says::nothing)
		log_took(l);
	return out_took(o) ? act_full : 0u;
}

inline unsigned act_here()
{
	if (pk.type != pk_data || !out_open())
		return act_other();
	tally.packets++;  // DATA to the file: the most, by far
	tally.payload += static_cast<std::uint64_t>(pk.length);
	tally.datas++;
	if (events_on())
		event_skips(skips::before_packet);
	bool logged = log_packets();
	if (logged)
		log_packet("DATA length: ", "DATA");
	bool full = out_put(pk.pay, static_cast<std::size_t>(pk.length));
	sequence();
	if (full)
		return act_full;
	switch (log_form()) {
	case form::text:
		return logged ? burst<says::text>() : burst<says::nothing>();
	case form::stamped:
		return logged ? burst<says::stamped>() : burst<says::nothing>();
	case form::json:
		break;
	}
	return logged ? burst<says::json>() : burst<says::nothing>();
}

unsigned act()
{
	return act_here();
}

[[gnu::flatten]] unsigned act_block()
{
	if (!frame())
		return 0;
	do
		if (unsigned r = act_here())
			return r;
	while (frame_next());
	return 0;
}
