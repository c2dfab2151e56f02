// line.h: the serial line framecap reads, when it reads one: opened by name
// or handed over on standard input, locked, set raw at its speed; its speed
// found from the stream (--speed auto) or doubted; and, with --reconnect,
// waited for when it goes away. Nothing here waits: the run does, until
// line_due.
#ifndef FRAMECAP_LINE_H
#define FRAMECAP_LINE_H

#include <cstdint>

// Standard input, or the line --line names in its place; a serial line is
// locked for the run. False when the run must not go on: said, with status
// 1, or 2 for a usage error (--speed with no line).
bool line_open();

// The input is a serial line, ours for the run.
bool line_ours();

// The line goes raw at its speed; with --speed auto the hunt for the speed
// begins. False when it cannot (said).
bool line_start();

// --speed auto: no speed is found yet. Bytes read meanwhile are gathered in
// the block, not framed; line_heard looks at them after each read, locks
// on the speed when they prove it, and tries the next rate when it is
// time. False from it when the line takes no rate (said).
bool line_hunting();
bool line_heard();

// While the speed is hunted, the rate being tried ("57600"); else nullptr.
const char *line_trying();

// Called as a block comes in: a window of bytes that the framing has seen
// with no packet casts doubt on the speed. A speed found is hunted again;
// one given is doubted aloud, once. False when the hunt cannot begin.
bool line_check_speed();

// --reconnect: the line went away. It is closed at once, so that the
// system can give the device its name back, and the frame under way is
// dropped.
void line_gone();
bool line_away();

// A line that stays quiet in the middle of a frame for longer than the
// longest frame takes at its rate (0.5 s at least) has a sender that
// stopped or began again: the frame is dropped. How long that is; never
// for a line away or hunted, or input that is no line (a relay may pause).
std::int64_t line_frame_ms();

// When the line next has something due: the next try of its name while it
// is away, or the next rate while the speed is hunted; never otherwise.
std::int64_t line_due();

// What is due now is done. False when the run cannot go on (said): the line
// cannot be had again, or takes no rate.
bool line_on_time(std::int64_t now);

#endif
