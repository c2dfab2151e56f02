// framing.cpp: find the next packet in the input and fill pk with it.
#include "packet.h"

#include <algorithm>
#include <cstring>

#include "copy.h"
#include "input.h"

packet pk;
unsigned char prev;

std::uint64_t mark;

namespace {

// Where the framing stands when a block is used up, to go on from there
// with the next: seeking a start byte, or waiting for the type, a length
// byte, the rest of the payload or the check byte.
enum step : unsigned char { seek, type, high, low, body, check };
step at = seek;
unsigned char ch;    // the scan byte: the last length byte read
std::int32_t hi;     // the high length byte
std::int32_t have;   // payload bytes read so far

// The header (start, type and length) of the last frame framed whole, and
// its payload length: the next is most often the same.
std::uint32_t last;
std::int32_t len;

bool slow;              // pk was framed the slow way
std::uint64_t slow_at;  // ... its start byte, counting every byte read

// --json: what the framing passes over. The run being passed over now; the
// runs that wait to be taken; those held back. The frame under way's bytes
// from its start byte on (the first of them), while it may yet be dropped.
bool tracking;
skip_run open_run;
constexpr unsigned most_waiting = 8;
skip_run waiting[most_waiting];
unsigned first_waiting, count_waiting;
std::uint64_t held_runs, held_bytes;
std::uint64_t frame_at;
skip_run frame_bytes;
std::uint64_t types_passed;  // type bytes passed over in the frame under way

void push(const skip_run &r)
{
	if (count_waiting < most_waiting) {
		waiting[(first_waiting + count_waiting++) % most_waiting] = r;
	} else {
		held_runs++;
		held_bytes += r.bytes;
	}
}

void close_run()
{
	if (open_run.bytes)
		push(open_run);
	open_run.bytes = 0;
}

// n bytes at input position at passed over, p the first of them: they join
// the open run if they follow it.
void pass(std::uint64_t at, const unsigned char *p, std::uint64_t n)
{
	if (!n)
		return;
	if (open_run.bytes && open_run.at + open_run.bytes != at)
		close_run();
	if (!open_run.bytes) {
		open_run.at = at;
		open_run.n = 0;
	}
	for (std::uint64_t i = 0; i < n && open_run.n < sizeof open_run.first; i++)
		open_run.first[open_run.n++] = p[i];
	open_run.bytes += n;
}

// The frame under way took n more bytes: the first of them are kept, in
// case it is dropped.
void took(const unsigned char *p, std::int32_t n)
{
	for (std::int32_t i = 0; i < n && frame_bytes.n < sizeof frame_bytes.first; i++)
		frame_bytes.first[frame_bytes.n++] = p[i];
	frame_bytes.bytes += static_cast<std::uint64_t>(n);
}

void frame_begins(std::uint64_t at)
{
	frame_at = at;
	frame_bytes.n = 0;
	frame_bytes.bytes = 0;
	types_passed = 0;
	took(&pk_start, 1);
}

// The frame under way is dropped: n of its bytes are passed over.
void frame_dropped(std::uint64_t n)
{
	pass(frame_at, frame_bytes.first, n);
}

// The input position just after the byte before off.
std::uint64_t pos(std::int32_t off)
{
	return got - static_cast<std::uint64_t>(in.size - off);
}

// A frame whose type or length is out of range is dropped without a word.
// What ch holds then decides where the next frame begins: after a bad type
// the start byte still stands, so the very next byte is taken as the type;
// after a bad length ch holds the low length byte, which starts a frame
// only if it is 0xF0. Every byte is looked at once, in order, however the
// blocks cut the stream.
[[gnu::noinline]] bool frame_slow()
{
	const unsigned char *d = in.data;
	const std::int32_t end = in.size;
	std::int32_t off = in.offset;
	for (;;) {
		switch (at) {
		case seek: {
			if (off >= end)
				break;
			if (d[off] == pk_start) {
				off++;
			} else {
				const void *p = std::memchr(d + off, pk_start, static_cast<std::size_t>(end - off));
				std::int32_t found = p ? static_cast<std::int32_t>(static_cast<const unsigned char *>(p) - d) : end;
				if (tracking)
					pass(rd_at(off), d + off, static_cast<std::uint64_t>(found - off));
				off = found;
				if (!p)
					break;
				off++;
			}
			mark = pos(off);
			if (tracking)
				frame_begins(rd_at(off - 1));
			at = type;
		}
			[[fallthrough]];
		case type: {
			std::int32_t from = off;
			while (off < end && d[off] > pk_maxtype)
				off++;
			if (tracking) {
				took(d + from, off - from);
				types_passed += static_cast<std::uint64_t>(off - from);
			}
			if (off >= end)
				break;
			if (tracking)
				took(d + off, 1);
			pk.type = d[off++];
			at = high;
		}
			[[fallthrough]];
		case high:
			if (off >= end)
				break;
			if (tracking)
				took(d + off, 1);
			hi = d[off++];
			at = low;
			[[fallthrough]];
		case low:
			if (off >= end)
				break;
			if (tracking)
				took(d + off, 1);
			ch = d[off++];
			pk.length = hi * 256 + ch - pk_lenoff;
			if (pk.length < 0 || pk.length > pk_maxlen) {
				at = ch == pk_start ? type : seek;
				mark = ch == pk_start ? pos(off) : 0;
				if (tracking) {
					// A low byte that begins the next frame is not passed over.
					frame_dropped(frame_bytes.bytes - (ch == pk_start));
					if (ch == pk_start)
						frame_begins(rd_at(off - 1));
				}
				continue;
			}
			have = 0;
			at = body;
			[[fallthrough]];
		case body: {
			// By count: 0xF0 in a payload is payload. One that lies in the
			// block with its check byte is used where it lies.
			std::int32_t k = std::min(pk.length - have, end - off);
			if (have == 0 && k == pk.length && off + k < end) {
				pk.pay = d + off;
			} else {
				copy(pk.payload + have, d + off, static_cast<std::size_t>(k));
				pk.pay = pk.payload;
			}
			if (tracking)
				took(d + off, k);
			have += k;
			off += k;
			if (have < pk.length)
				break;
			at = check;
		}
			[[fallthrough]];
		case check:
			if (off >= end)
				break;
			prev = pk.check;
			pk.check = d[off++];
			at = seek;
			slow = true;
			slow_at = mark - 1 + (all_read - got);
			mark = 0;
			in.offset = off;
			if (tracking) {
				// The run before it ends at its start byte; the type bytes
				// passed over after that byte are a run of their own (pass
				// closes the one before, as they do not follow it).
				pass(frame_at + 1, frame_bytes.first + 1, types_passed);
				close_run();
			}
			return true;
		}
		in.offset = off;
		return false;
	}
}

}  // namespace

// A frame that begins right where the last ended and lies whole in the
// block, up to its check byte, is framed straight from it: the steps above
// with the bounds looked at once. Anything else (junk, a type or length out
// of range, a frame cut by the block's edge) goes the slow way.
bool frame_next()
{
	std::int32_t n = in.size - in.offset;
	const unsigned char *h = in.data + in.offset;
	if (n < pk_lenoff || h[0] != pk_start)
		return n > 0 && h[0] == pk_start && rd_keep() ? false : frame_slow();
	std::uint32_t head;
	std::memcpy(&head, h, 4);
	if (head != last) {
		int k = h[2] * 256 + h[3] - pk_lenoff;
		if (h[1] > pk_maxtype || k < 0 || k > pk_maxlen)
			return frame_slow();
		last = head;
		len = k;
	}
	// Cut by the block's edge: kept whole for the next read if it can be.
	if (n < pk_lenoff + len)
		return rd_keep() ? false : frame_slow();
	slow = false;
	pk.type = h[1];
	pk.length = len;
	pk.pay = h + 4;
	prev = pk.check;
	pk.check = h[4 + len];
	in.offset += pk_lenoff + len;
	return true;
}

bool frame()
{
	return at == seek ? frame_next() : frame_slow();
}

void frame_drop()
{
	if (tracking && at != seek) {
		frame_dropped(rd_at(in.offset) - frame_at);
		close_run();
	}
	at = seek;
	mark = 0;
}

void frame_rest()
{
	if (rd_kept())
		frame_slow();
}

std::uint64_t pk_offset()
{
	return slow ? slow_at : rd_at(in.offset) - static_cast<std::uint64_t>(pk_lenoff + pk.length);
}

void frame_track_skips()
{
	tracking = true;
}

bool frame_skipped(skip_run &r)
{
	if (!count_waiting)
		return false;
	r = waiting[first_waiting];
	first_waiting = (first_waiting + 1) % most_waiting;
	count_waiting--;
	return true;
}

std::uint64_t frame_held_back(std::uint64_t &bytes)
{
	std::uint64_t runs = held_runs;
	bytes = held_bytes;
	held_runs = held_bytes = 0;
	return runs;
}

void frame_skips_close(bool final)
{
	if (final && at != seek) {
		frame_dropped(rd_at(in.offset) - frame_at);
		at = seek;
	}
	close_run();
}

namespace {

// Where the frame at p[i] (a start byte) ends, just past its check byte,
// if its type and length are in range; -1 if not, or while its header is
// not all in the n bytes.
std::int32_t frame_reach(const unsigned char *p, std::int32_t n, std::int32_t i)
{
	if (n - i < 4)
		return -1;
	int k = p[i + 2] * 256 + p[i + 3] - pk_lenoff;
	return p[i + 1] > pk_maxtype || k < 0 || k > pk_maxlen ? -1 : i + pk_lenoff + k;
}

// The same, if it lies whole in the n bytes; else -1.
std::int32_t frame_end(const unsigned char *p, std::int32_t n, std::int32_t i)
{
	std::int32_t a = frame_reach(p, n, i);
	return a <= n ? a : -1;
}

}  // namespace

std::int32_t pk_wants(const unsigned char *p, std::int32_t n)
{
	std::int32_t want = n;
	for (const unsigned char *q = p; (q = static_cast<const unsigned char *>(std::memchr(q, pk_start, static_cast<std::size_t>(p + n - q))));
		q++) {
		std::int32_t i = static_cast<std::int32_t>(q - p), a = frame_reach(p, n, i);
		if (n - i < 4)
			want = std::max(want, i + 4);  // its header
		else if (a >= n)
			want = std::max(want, a + 4);  // its rest, and the next one's header
		else if (a >= 0 && p[a] == pk_start)
			want = std::max(want, frame_reach(p, n, a));  // the next one
	}
	return want;
}

std::int32_t pk_proves(const unsigned char *p, std::int32_t n)
{
	for (std::int32_t i = 0; i < n; i++) {
		if (p[i] != pk_start)
			continue;
		std::int32_t a = frame_end(p, n, i);
		if (a < 0)
			continue;
		const void *next = std::memchr(p + a, pk_start, static_cast<std::size_t>(n - a));
		if (!next)
			return -1;
		std::int32_t j = static_cast<std::int32_t>(static_cast<const unsigned char *>(next) - p);
		std::int32_t b = frame_end(p, n, j);
		if (b >= 0 && static_cast<unsigned char>(p[a - 1] + 1) == p[b - 1])
			return i;
	}
	return -1;
}
