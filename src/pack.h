// pack.h: framepack's stream, from the file read to the packets written.
#ifndef FRAMECAP_PACK_H
#define FRAMECAP_PACK_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

// What the stream goes to, for messages: "standard output", or the line.
extern const char *out_name;

// The line --line names, to open again when it comes back; or nullptr.
extern const char *out_dev;

// --progress: a status line on standard error.
extern bool progress;

// --reconnect: a line that goes away is waited for.
extern bool reconnect;

// SIGUSR1 asks for that line once; set by the handler.
extern volatile std::sig_atomic_t usr1;

// Read fd (name, for messages) to its end and write it to standard output
// as a stream of packets with chunk payload bytes each. file is fd's
// status when it is a regular file, or nullptr: live input (a pipe, a
// terminal) is never held back. A file that changes while it is read ends
// the run with an error, and no TRAILER. What is written goes out once
// piece bytes have gathered (with the packet that crosses that), so that
// the status line keeps up with a slow line. Unless plain, the HEADER says
// the file's name (sent, nullptr for none) and size, and the TRAILER its
// SHA-256.
void pack(int fd, const char *name, const struct stat *file, int chunk, std::size_t piece, const char *sent,
	bool plain);

// The status line, once, if SIGUSR1 has asked for it.
void answer();

// An ending signal came: the status line ends, over a ^C the terminal
// echoed, and the run says the file was not all sent. Safe in a signal
// handler.
void interrupted(int sig);

// Nothing went out for the grace period: what is queued is thrown away, and
// the run fails.
[[noreturn]] void stalled();

// "framepack: what: why" and status 1, with the line put back; die says
// err's text.
[[noreturn]] void fail(const char *what, const char *why);
[[noreturn]] void die(const char *what, int err);

#endif
