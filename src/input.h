// input.h: framecap's input, read in blocks from standard input or from the
// serial line put in its place. A read says what happened; what to do about
// it is the run's to decide.
#ifndef FRAMECAP_INPUT_H
#define FRAMECAP_INPUT_H

#include <cstdint>

#include "block.h"
#include "wire.h"

// Bytes past a block's end that a short copy may read and not use.
constexpr int blk_slack = 32;

// The most a block keeps of the one before: a frame cut by its edge.
constexpr int blk_kept = pk_lenoff + pk_maxlen;

// The block read last, and how far the framing has come in it.
struct block {
	unsigned char data[blk_kept + blk + blk_slack];
	std::int32_t size;    // bytes in data
	std::int32_t offset;  // the next byte to frame
};

extern block in;
extern std::uint64_t got;    // bytes read so far (from the speed's proof on)
extern std::uint64_t all_read;  // ... every byte, those of a hunt and of a line's earlier connections too
extern const char *in_name;  // for messages: "standard input", or the line's name

// What the input is (a file, a pipe, a terminal), looked at once it is in
// place and before the first read.
void rd_start();

// What a read brought.
enum class rd {
	bytes,   // some, now in the block
	none,    // none yet: the wait ran out, or a signal broke it off
	end,     // the end of input
	gone,    // the line hung up or went away (errno says how)
	failed,  // a read error (errno)
};

// One try for more input, waiting for it at most ms milliseconds (-1: no
// bound, 0: not at all) and not at all once stop says a signal needs
// attention. The bytes replace the block, which must be used up, or go
// after those in it: those gathered, or a frame kept (rd_keep).
rd rd_more(int ms, bool (*stop)());

// What a read error err means, for a message: "line hung up" for a line
// that went away.
const char *rd_why(int err);

// A frame from in.offset on is cut by the block's edge: true if the next
// read keeps it and puts what it reads after it, so that the frame lies
// whole in one block. Only a regular file, which never makes a read wait,
// and only until its end; false, and the framing goes on with the frame
// where the block left it.
bool rd_keep();

// The frame kept, if no read took it on (the run ends first): it is
// handed to the framing as the block it is in, and true.
bool rd_kept();

// Bytes read from here on go after those in the block, up to its size,
// instead of replacing them, until rd_from: the speed of a line is sought in
// them.
void rd_gather();

// From byte at of the block on, what was gathered is the input; nothing
// before it counts as read.
void rd_from(std::int32_t at);

// Nothing in the block counts any longer: the line it came from is gone.
void rd_clear();

// Bytes handed to the framing so far.
inline std::uint64_t rd_pos()
{
	return got - static_cast<std::uint64_t>(in.size - in.offset);
}

// Where byte i of the block is in all that was read.
inline std::uint64_t rd_at(std::int32_t i)
{
	return all_read - static_cast<std::uint64_t>(in.size - i);
}

#endif
