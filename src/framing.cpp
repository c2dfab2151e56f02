// framing.cpp: find the next packet in the input and fill pk with it.
#include "packet.h"

#include "input.h"

#include <cstring>

packet pk;
unsigned char prev;

std::uint64_t mark;

// A frame whose type or length is out of range is dropped without a word.
// What ch holds then decides where the next frame begins: after a bad type
// it still holds the start byte, so the very next byte is taken as the type;
// after a bad length it holds the low length byte, which starts a frame only
// if it is 0xF0.
void frame(unsigned char &ch)
{
	for (;;) {
		if (ch != pk_start) {
			mark = 0;
			rd_seek(pk_start);
			ch = pk_start;
		}
		mark = rd_pos();
		do
			rd_data(&pk.type);
		while (pk.type > pk_maxtype);
		rd_data(&ch);
		int hi = ch;
		rd_data(&ch);
		pk.length = hi * 256 + ch - pk_lenoff;
		if (pk.length < 0 || pk.length > pk_maxlen)
			continue;
		rd_copy(pk.payload, pk.length);  // by count: 0xF0 in a payload is payload
		pk.pay = pk.payload;
		std::uint8_t check;
		rd_data(&check);
		if (rd_spliced(mark)) {  // begun on a line that went away: dropped
			mark = 0;
			ch = 0;
			continue;
		}
		prev = pk.check;
		pk.check = check;
		mark = 0;
		return;
	}
}

// After a packet, take the byte after its check byte into ch, as frame()
// would. If it starts a frame that lies whole in the block, up to its check
// byte, that frame is framed straight from the block: the steps above with
// the bounds looked at once. Anything else (a type or length out of range,
// a frame cut by the block's edge, a byte not come yet) is left to frame(),
// which waits for nothing it does not need either.
bool quick(unsigned char &ch)
{
	static std::uint32_t last;  // header of the last frame framed here
	static int len;             // and its payload length
	std::int32_t n;
	const unsigned char *h = rd_look(n);
	if (n < 1) {
		rd_data(&ch);
		return false;
	}
	ch = h[0];
	if (ch != pk_start || n < pk_lenoff) {
		rd_take(1);
		return false;
	}
	std::uint32_t head;  // start, type and length: often those of the last
	std::memcpy(&head, h, 4);
	if (head != last) {
		int k = h[2] * 256 + h[3] - pk_lenoff;
		if (h[1] > pk_maxtype || k < 0 || k > pk_maxlen) {
			rd_take(1);
			return false;
		}
		last = head;
		len = k;
	}
	if (n < pk_lenoff + len) {
		rd_take(1);
		return false;
	}
	pk.type = h[1];
	pk.length = len;
	pk.pay = h + 4;
	prev = pk.check;
	pk.check = h[4 + len];
	rd_take(pk_lenoff + len);
	return true;
}

namespace {

// The end of the frame at p[i] (a start byte), just past its check byte, if
// its type and length are in range and it lies whole in n bytes; else -1.
std::int32_t frame_end(const unsigned char *p, std::int32_t n, std::int32_t i)
{
	if (n - i < pk_lenoff)
		return -1;
	int len = p[i + 2] * 256 + p[i + 3] - pk_lenoff;
	if (p[i + 1] > pk_maxtype || len < 0 || len > pk_maxlen || n - i < pk_lenoff + len)
		return -1;
	return i + pk_lenoff + len;
}

}  // namespace

std::int32_t pk_locks(const unsigned char *p, std::int32_t n)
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
