// stats.h: what the run has counted, and the lines that say it: the summary
// of --stats and SIGUSR1, and the status line of --progress. The lines are
// put together from the figures they are given alone.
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
	unsigned reconnects;    // --reconnect: times the line came back
};
extern counts tally;

// What the summary says, at a moment of the run.
struct figures {
	counts seen;
	std::uint64_t written;   // bytes that reached the output files
	std::uint64_t skipped;   // bytes read that belong to no packet
	unsigned files_verified; // files whose digest matched
	const char *trying;      // --speed auto: the rate being tried while the speed is hunted, or nullptr
};

// "framecap: 1392 packets, 1389 DATA, ...", in buf (room for 256 bytes);
// returns its length. Safe in a signal handler.
std::size_t summary(char *buf, const figures &f);

// What the status line says.
struct status_figures {
	std::int64_t ms;          // time so far
	std::uint64_t n;          // bytes read in the last span milliseconds
	std::int64_t span;
	std::int64_t quiet;       // how long the input has been quiet, when it is (0: it is not)
	bool away;                // the line is gone, for that long
	std::uint64_t written;
	std::uint64_t packets;
	std::uint64_t broken;
	const char *file;         // --each: the file being written, shown before the rest; or nullptr
	std::size_t file_len;
	bool sized;               // its size is known, and how much of it is written
	std::uint64_t size;
	std::uint64_t bytes;
	const char *trying;       // --speed auto: the rate being tried while the speed is hunted, or nullptr
};

// The --progress line (no newline), in buf (room for 256 bytes); returns its
// length.
std::size_t progress_line(char *buf, const status_figures &s);

#endif
