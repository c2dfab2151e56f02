// meter.h: a status line on standard error for a long run (--progress),
// shared by both programs: rewritten in place on a terminal, a line of its
// own each time elsewhere, at most once a second.
#ifndef FRAMECAP_METER_H
#define FRAMECAP_METER_H

#include <cstddef>
#include <cstdint>
#include <climits>

// Milliseconds on a clock that only goes forward.
std::int64_t now_ms();

// The time of day, in milliseconds since 1970 (UTC), and as RFC 3339 says
// it with milliseconds, "2026-12-13T03:40:12.123Z" (stamp_len bytes, no
// terminating zero), at p; returns the end. Safe in a signal handler.
std::int64_t wall_ms();
constexpr std::size_t stamp_len = 24;
char *utc_stamp(char *p, std::int64_t ms);

// A deadline that never comes.
constexpr std::int64_t never = INT64_MAX;

// Milliseconds from now until when, for a wait: 0 when it has passed, -1
// (no bound) for never.
int ms_until(std::int64_t when);

// The run starts now: elapsed time counts from here.
void meter_start();
std::int64_t meter_elapsed(std::int64_t now);

// When the next line is due: a second after the last.
std::int64_t meter_due();

// Show line (n bytes, no newline) as the status line; last ends it for good
// with a newline. False when it could not be written whole: it failed, or
// stop broke it off.
bool meter_show(const char *line, std::size_t n, bool last, bool (*stop)());

// Erase the status line from a terminal, before other output goes there.
void meter_clear(bool (*stop)());

// The terminal of standard error echoed a keyboard signal (^C) where its
// cursor was, after the status line if one is shown: what is written next
// goes over it.
void meter_echoed();

// "512 B", "11.5 kB", "1.06 MB": n bytes, in the unit that suits.
char *amount(char *p, std::uint64_t n);

// "11.5 kB/s": n bytes in ms milliseconds.
char *rate(char *p, std::uint64_t n, std::int64_t ms);

// "1:05" or "2:01:05": ms milliseconds as a clock shows them.
char *hms(char *p, std::int64_t ms);

#endif
