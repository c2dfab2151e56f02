// due.h: the run's clock: when bytes last came, and the nearest moment at
// which the run has something to do besides reading.
#ifndef FRAMECAP_DUE_H
#define FRAMECAP_DUE_H

#include <cstdint>

// The clock starts: with --idle, --progress or a serial line it is looked
// at, once for each read that brings bytes.
void clock_start();

// Bytes came: when, if the clock is looked at; 0 if not.
std::int64_t came();

// How long the input has been quiet at now.
std::int64_t quiet_for(std::int64_t now);

// When --idle ends the run, the input staying quiet; never without it.
std::int64_t idle_end();

// When the frame under way is dropped, the line staying quiet; never on
// input that is no line, or with no frame under way.
std::int64_t frame_end();

// The nearest of the moments at which something is due: the end of --idle,
// the next --progress line, another try at a log that fell behind, the
// line's next try of its name or of a rate, the end of a frame cut off.
std::int64_t next_due(std::int64_t now);

#endif
