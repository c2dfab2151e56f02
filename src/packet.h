// packet.h: the packet record, and the framing that fills it from the input
// block, one packet at a time.
#ifndef FRAMECAP_PACKET_H
#define FRAMECAP_PACKET_H

#include <cstdint>

#include "wire.h"

// The payload buffer holds 1,000 bytes, as the record always has; an
// accepted payload is at most pk_maxlen (767), so any frame's fits.
constexpr int pk_room = 1000;

struct packet {
	std::uint8_t type;
	std::int32_t length;  // payload length
	std::uint8_t payload[pk_room];
	std::uint8_t check;  // check byte of the last packet framed
	// Where the payload is: payload, or, for a frame that lay whole in the
	// input block, that block, which saves copying it twice on its way to
	// the file. Good until the block is read again.
	const std::uint8_t *pay;
};

// The packet being handled, and the check byte of the one before it.
extern packet pk;
extern unsigned char prev;

// While a frame is under way, the input position just after its start
// byte; 0 between frames.
extern std::uint64_t mark;

// Frame the next packet from the block into pk. True when one is framed;
// false when the block is used up first, and a frame under way goes on
// with the next block where this one left off.
bool frame();

// The same, right after a packet was framed: no frame is under way.
bool frame_next();

// The run ends: a frame that the input kept for its next read is framed
// as far as it goes, as if the block had ended there.
void frame_rest();

// The frame under way, if any, is dropped: its line went away, and what
// comes after the gap is sought afresh.
void frame_drop();

// Where the start byte of the packet just framed is, counting every byte
// read (rd_at).
std::uint64_t pk_offset();

// --json: runs of bytes that belong to no packet (junk, dropped frames,
// type bytes passed over), as the framing passes them: where each began,
// how many, and the first of them. Kept only when asked for; a few wait to
// be taken, and runs past those are held back, counted.
struct skip_run {
	std::uint64_t at;
	std::uint64_t bytes;
	unsigned char first[16];
	unsigned n;  // of first
};
void frame_track_skips();
bool frame_skipped(skip_run &r);  // the next run, taken; false when none waits
// Runs held back since the last look, and their bytes; cleared.
std::uint64_t frame_held_back(std::uint64_t &bytes);
// The run still open, and, at the end, a frame cut off under way, as runs.
void frame_skips_close(bool final);

// How many bytes from p on it takes to know whether the n there hold a
// proof: past n while a frame that begins there, or the one after it,
// is not all in yet.
std::int32_t pk_wants(const unsigned char *p, std::int32_t n);

// Where, in the n bytes at p, two frames follow each other whose check
// bytes are one apart: the proof that a line is read at its sender's
// speed. The index of the first one's start byte, or -1.
std::int32_t pk_proves(const unsigned char *p, std::int32_t n);

#endif
