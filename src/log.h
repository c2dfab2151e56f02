// log.h: the log on standard output (-v, or --json), gathered and written
// in large pieces, and at the latest before the run waits for input.
#ifndef FRAMECAP_LOG_H
#define FRAMECAP_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>

// The longest line a packet gives, in any form, and more.
constexpr std::size_t log_longest = 256;

// The form of the log's lines: text, text after the time (--timestamps),
// or JSON (--json).
enum class form { text, stamped, json };

// The log begins (alive: with somewhere to write it), in that form, with
// or without a line for each packet (-v).
void log_start(bool alive, form f, bool packets);
form log_form();

// Packets are logged: -v, and the log is written.
bool log_packets();

// The time of day as the log's lines give it (stamp_len bytes), read again
// by log_clock: once for each read that brings bytes, so that the packets
// of a block have the time they came.
void log_clock();
const char *log_time();
std::int64_t log_ms();  // the same, in milliseconds since the epoch

// A line of any length, such as an event of --json: appended whole, or,
// when the log is that far behind, dropped and counted.
void log_put(const char *line, std::size_t n);

// The input is a line that must be read on whatever the log's reader does:
// the log may fall behind, within a bounded buffer, and lines past that are
// dropped and counted, which is said once the log has caught up.
void log_lag();

// The log is written: -v was given, and its reader has not gone away nor
// its writes failed.
bool log_alive();

// Room for a line of at most log_longest bytes; nullptr when the log is
// that far behind (the line is dropped, and counted). log_took says where
// the line ends. Written out between blocks (log_full), the log has room for
// the lines of a whole block; lagging, it tries to catch up when it has not.
char *log_room();
void log_took(char *end);

// Room for many lines at once: where the next goes, and how many bytes
// they may take, short copies past their ends included.
char *log_space(std::size_t &room);

// The log holds enough to be written out, before the next block.
bool log_full();

// Lines wait for the reader.
bool log_behind();

// What the log holds to standard output: all of it, or, while the log may
// lag, what goes without waiting for the reader. False when a signal wants
// handling, at the end of a line; a failure ends the log, said unless its
// reader just went away.
bool log_flush(bool all);

#endif
