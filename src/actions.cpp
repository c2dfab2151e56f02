// actions.cpp: see actions.h.
#include "actions.h"

#include <cstdint>

#include "cli.h"
#include "fmt.h"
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

inline unsigned act_here()
{
	if (pk.type != pk_data || !out_open())
		return act_other();
	tally.packets++;  // DATA to the file: the most, by far
	tally.payload += static_cast<std::uint64_t>(pk.length);
	tally.datas++;
	if (log_alive())
		log_packet("DATA length: ");
	unsigned r = out_put(pk.pay, static_cast<std::size_t>(pk.length)) ? act_full : 0u;
	sequence();
	return r;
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
