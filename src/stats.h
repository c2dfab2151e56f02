// stats.h: what the run has seen, as figures for --stats, SIGUSR1 and
// --progress.
#ifndef FRAMECAP_STATS_H
#define FRAMECAP_STATS_H

#include <cstddef>
#include <cstdint>

struct counts {
	std::uint64_t packets;  // framed and acted on, of any type
	std::uint64_t datas;    // DATA packets among them
	std::uint64_t payload;  // the payload bytes of all of them
	std::uint64_t broken;   // TRAILER and DATA packets out of sequence
	bool trailer;           // a TRAILER came
};
extern unsigned reconnects;  // --reconnect: times the line came back
extern counts tally;

// The summary line, in buf (room for 256 bytes); returns its length. Safe in
// a signal handler. Mid-run, a frame under way is not counted as skipped.
std::size_t summary(char *buf, bool final);

// The --progress line after ms milliseconds, in buf (room for 256 bytes):
// the rate of n bytes read in the last span milliseconds or, when the input
// has been quiet for quiet milliseconds (0: it is not), that; away: the
// line is gone, for that long.
std::size_t progress_line(char *buf, std::int64_t ms, std::uint64_t n, std::int64_t span, std::int64_t quiet,
	bool away);

#endif
