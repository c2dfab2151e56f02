// packet.h: the packet record and the framing that fills it, one packet at
// a time, from the input's bytes.
#ifndef FRAMECAP_PACKET_H
#define FRAMECAP_PACKET_H

#include <cstdint>

#include "wire.h"

constexpr int pk_room = 1000;  // size of the payload buffer

struct packet {
	std::uint8_t type;
	std::int32_t length;  // payload length
	std::uint8_t payload[pk_room];
	std::uint8_t check;  // check byte of the last packet framed
	// Where the payload is: payload, or, for a frame that lay whole in the
	// input block, that block, which saves copying it twice on its way to
	// the file. Good until the next byte is read.
	const std::uint8_t *pay;
};

// The packet being handled, and the check byte of the one before it.
extern packet pk;
extern unsigned char prev;

// While a frame is under way, the input position just after its start
// byte; 0 between frames.
extern std::uint64_t mark;

// Fill pk with the next packet; ch is the scan byte.
void frame(unsigned char &ch);

// After a packet: the byte after it into ch and, if that starts a frame
// that lies whole in the block, that frame into pk; false if not.
bool quick(unsigned char &ch);

// Where, in the n bytes at p, two frames follow each other whose check
// bytes are one apart: the proof that a line is read at its sender's
// speed. The index of the first one's start byte, or -1.
std::int32_t pk_locks(const unsigned char *p, std::int32_t n);

#endif
