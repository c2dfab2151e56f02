// events.h: the --json log's events but the packets: bytes skipped, a
// break in the sequence, a file that ended, the line's state, an --exec
// command's end, the summary. Each writes nothing without --json, and each
// comes after the runs of skipped bytes before it.
#ifndef FRAMECAP_EVENTS_H
#define FRAMECAP_EVENTS_H

#include <cstdint>
#include <string>

#include "stats.h"

// --json is on: the framing keeps what it passes over.
void events_start(bool on);
bool events_on();

// The runs of bytes that belong to no packet, passed over since the last
// look: at most ten skipped events a second, the rest held back, counted,
// and said with the next that is shown (held_back, held_back_bytes). Before
// a packet, the run open till then has ended; at the end, that run and a
// frame cut off count too.
enum class skips { waiting, before_packet, at_end };
void event_skips(skips which);

void event_sequence(int expected, int saw, std::uint64_t offset);

// A file of the capture ended.
struct file_event {
	std::string path;  // the name it has now
	std::string name;  // its sender's, or ""
	std::uint64_t bytes;
	bool sized;
	std::uint64_t size;
	std::string sha;      // of what was written, or ""
	const char *verdict;  // "verified", "whole", "incomplete"
	const char *cause;    // why not whole, or nullptr
};
void event_file(const file_event &f);

// The line's state: "waiting", "gone", "back", "hunting", "speed"; the
// device given (standard input: ""), the device open as the input (or ""
// while there is none), a rate (or 0).
void event_line(const char *state, const std::string &device, const std::string &path, unsigned long rate);

// An --exec command ended: its exit status, or the signal that ended it.
void event_exec(const std::string &path, int status, int sig);

void event_summary(const figures &f);

#endif
