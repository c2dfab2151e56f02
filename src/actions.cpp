// actions.cpp: see actions.h.
#include "actions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "cli.h"
#include "fmt.h"
#include "input.h"
#include "log.h"
#include "out.h"
#include "packet.h"
#include "stats.h"

namespace {

// "TYPE length: n check: c"
template <std::size_t n> [[gnu::always_inline]] inline void log_packet(const char (&type)[n])
{
	char *p = log_room();
	if (!p)
		return;
	p = text(p, type);
	p = text(dec(p, static_cast<std::uint64_t>(pk.length)), " check: ");
	p = dec(p, pk.check);
	*p++ = '\n';
	log_took(p);
}

// A check byte out of sequence: counted against the run and the file, and
// logged under -v. Kept out of line, as it is rare.
[[gnu::noinline]] void missed(int want)
{
	tally.broken++;
	out_broke();
	char *p;
	if (log_alive() && (p = log_room())) {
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
	unsigned r = 0;
	bool out_full = false;
	switch (pk.type) {
	case pk_data:
		tally.datas++;
		if (log_alive())
			log_packet("DATA length: ");
		if (out_open())
			out_full = out_put(pk.pay, static_cast<std::size_t>(pk.length));
		sequence();
		break;
	case pk_header:
		if (log_alive())
			log_packet("HEADER length: ");
		out_header(pk.pay, static_cast<std::size_t>(pk.length));
		break;
	case pk_trailer:
		if (log_alive())
			log_packet("TRAILER length: ");
		sequence();
		tally.trailer = true;
		out_trailer(pk.pay, static_cast<std::size_t>(pk.length));  // later DATA goes nowhere, or, with --each, to the next file
		if (opt.once)
			r |= act_done;
		break;
	case pk_keyin:
		if (log_alive())
			log_packet("KEY IN length: ");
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
// burst, and copied as two 16-byte moves.
struct line_head {
	char s[32];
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

// At most n frames from q on, of payload length len, the first with check
// byte c + 1, their header head. Returns where the burst stopped.
template <bool logged, int moves>
const unsigned char *burst_run(const unsigned char *q, std::int32_t n, std::uint32_t head, std::int32_t len,
	unsigned char &c, unsigned char *&o, char *&l, const line_head &lh)
{
	const std::size_t step = static_cast<std::size_t>(len + pk_lenoff);
	const unsigned char *end = q + static_cast<std::size_t>(n) * step;
	const std::size_t k = static_cast<std::size_t>(len);
	for (unsigned char next = static_cast<unsigned char>(c + 1); q < end; q += step, next++) {
		std::uint32_t h;
		std::memcpy(&h, q, 4);
		if (h != head || q[4 + k] != next)
			break;
		move<moves>(o, q + 4, k);
		o += k;
		if (logged) {
			std::memcpy(l, lh.s, 16);
			std::memcpy(l + 16, lh.s + 16, 16);
			l += lh.n;
			std::memcpy(l, line_ends[next].s, 4);
			l += line_ends[next].n;
		}
		c = next;
	}
	return q;
}

template <bool logged> unsigned burst()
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
	if (logged) {
		char *p = text(lh.s, "DATA length: ");
		p = text(dec(p, static_cast<std::uint64_t>(len)), " check: ");
		lh.n = static_cast<std::size_t>(p - lh.s);
		std::size_t room;
		l = log_space(room);
		std::size_t longest = lh.n + 4, writes = 32 + 4;
		n = room < writes ? 0 : std::min<std::int64_t>(n, (room - writes) / longest);
	}
	if (n <= 0)
		return 0;
	const unsigned char h[4] = {pk_start, pk_data, static_cast<unsigned char>(step >> 8),
		static_cast<unsigned char>(step & 0xFF)};
	std::uint32_t head;
	std::memcpy(&head, h, 4);
	const unsigned char *from = in.data + in.offset;
	unsigned char c = pk.check;
	const unsigned char *q = len <= 16 ? burst_run<logged, 1>(from, n, head, len, c, o, l, lh)
		: len <= 32		   ? burst_run<logged, 2>(from, n, head, len, c, o, l, lh)
					   : burst_run<logged, 0>(from, n, head, len, c, o, l, lh);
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
	if (logged)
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
	bool logged = log_alive();
	if (logged)
		log_packet("DATA length: ");
	bool full = out_put(pk.pay, static_cast<std::size_t>(pk.length));
	sequence();
	if (full)
		return act_full;
	return logged ? burst<true>() : burst<false>();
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
