// input.h: framecap's input, handed out a byte at a time from blocks read
// from standard input or a serial line.
#ifndef FRAMECAP_INPUT_H
#define FRAMECAP_INPUT_H

#include <cstdint>
#include <string>
#include <termios.h>

#include "block.h"

extern unsigned char data[blk];
extern std::int32_t size;    // bytes in data
extern std::int32_t offset;  // next byte to hand out
extern std::uint64_t got;    // bytes read so far
extern const char *in_name;  // for messages: "standard input", or the line

// Standard input, or the serial line dev names (empty: none) in its place;
// a serial line is locked. Returns what is wrong with asking for a speed
// (fixed) on this input, for a usage message, or nullptr. A line that
// cannot be had ends the run here, before anything is read.
const char *rd_open(const std::string &dev, bool fixed);

// The input is a serial line, ours for the run.
bool rd_is_line();

// A serial line goes raw for the run, at speed (0: as it is), ignoring the
// carrier if it was opened by name. Returns 0 or what tty_why explains.
int rd_line(speed_t speed);

// One try for more input, waiting for it at most ms milliseconds (-1: no
// bound) and not at all once stop says a signal needs attention. Returns
// the bytes that came, now in the block; 0 when none came; -1 at the end of
// input, with errno 0, or the error (EIO: the line hung up).
int rd_more(int ms, bool (*stop)());

// What a read error err means, for a message: "line hung up" for a line
// that went away.
const char *rd_why(int err);

// --speed auto: set the line to speed and throw away what it held; bytes
// read from here on are gathered in the block, up to its size, not handed
// out. 0, or what tty_why explains.
int rd_try_speed(speed_t speed);

// The bytes gathered since the last rd_try_speed; how many in n.
const unsigned char *rd_gathered(std::int32_t &n);

// The speed is found: from byte at of those gathered on, they are the
// input, and nothing before them counts as read.
void rd_locked(std::int32_t at);

// --reconnect: the line is gone. Its descriptor is closed at once (so that
// the system can give its name to the device when it comes back) and the
// bytes that come after the gap are kept in the block, while mid_frame, so
// that a frame begun before the gap can be dropped and they read again.
void rd_drop(bool mid_frame);

// Open the line again by its name, lock it, set it raw and at speed, and
// throw away what it held. 0, or an errno value (-1: it would not go raw).
int rd_reopen(speed_t speed);

// Where the line came back, as an input position; 0 when no frame that
// began before it can be under way.
extern std::uint64_t gap;

// A frame that began at input position from (just after its start byte)
// has been read whole: true if it began before a gap, and so joins bytes
// from two lines; the bytes since the gap are then handed out again.
bool rd_spliced_slow(std::uint64_t from);
inline bool rd_spliced(std::uint64_t from)
{
	return gap && rd_spliced_slow(from);
}

// The block is used up: fill it with rd_more, or end the run. Provided by
// the run, which decides how long to wait and what a quiet line means.
void rd_fill();

// The next byte of input.
inline void rd_data(unsigned char *out)
{
	if (offset >= size)
		rd_fill();
	*out = data[offset++];
}

void rd_seek(unsigned char b);            // consume through the next b
void rd_copy(unsigned char *dst, int n);  // the next n bytes

// The bytes that the block holds from the next one on, as they lie there,
// without waiting for more and without taking any; how many in n.
inline const unsigned char *rd_look(std::int32_t &n)
{
	n = size - offset;
	return data + offset;
}

// Take n of the bytes that rd_look has shown.
inline void rd_take(int n)
{
	offset += n;
}

// Bytes handed out so far.
inline std::uint64_t rd_pos()
{
	return got - static_cast<std::uint64_t>(size - offset);
}

#endif
