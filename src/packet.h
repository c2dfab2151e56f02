// packet.h: what the parts of framecap share, grouped by the file that owns
// each. The way of a byte: input -> framing -> actions -> out. The run
// (signals, the time limit, the end) sits above them all; input, out and the
// log call up into it only through its hooks: idle(), tick(), served(),
// quit(), warn() and the signal checks.
#ifndef FRAMECAP_PACKET_H
#define FRAMECAP_PACKET_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

#include "wire.h"

// ---- cli.cpp: the command line and the capture settings

extern bool verbose;         // -v: log every packet on standard output
extern bool once;            // --once: end at the first TRAILER
extern bool each;            // --each: every file of the stream, to name.1, name.2...
extern bool stats;           // --stats: a summary on standard error at the end
extern unsigned limit;       // --limit: seconds a run may take; 0: no limit
extern unsigned idle_after;  // --idle: seconds without a byte that end it; 0: never
extern bool progress;        // --progress: a status line on standard error
extern std::string line;     // --line: the serial line to read; empty: standard input
extern speed_t speed;        // --speed: the line's speed for the run; 0: as it is

// Take the command line. Returns whether it names an output file, and then
// its path in name.
bool options(int argc, char **argv, std::string &name);

// "framecap: why" and where to find help; status 2.
[[noreturn]] void bad_usage(const std::string &why);

// ---- input.cpp: standard input, a byte at a time from blocks of up to blk

constexpr int blk = 10000;
extern unsigned char data[blk];
extern std::int32_t size;    // bytes in data
extern std::int32_t offset;  // next byte to hand out
extern std::uint64_t got;    // bytes read so far
extern const char *in_name;  // for messages: "standard input", or the line

void rd_open();  // standard input or --line; a serial line is locked
void rd_line();  // a serial line goes raw for the run
void rd_fill();  // next block; ends the run at the end of input

// The next byte of standard input.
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

// ---- framing.cpp: the packet record, filled one packet at a time

constexpr int pk_room = 1000;  // size of the payload buffer

struct packet {
	std::uint8_t type;
	std::int32_t length;  // payload length
	std::uint8_t payload[pk_room];
	std::uint8_t check;  // check byte of the last packet framed
	// Where the payload is: payload, or, for a frame that lay whole in the
	// input block, that block, which saves copying it twice on its way to
	// the file. Good until the next byte is read.
	const std::uint8_t *pay;
};

// The packet being handled, and the check byte of the one before it.
extern packet pk;
extern unsigned char prev;

// While a frame is under way, the input position just after its start
// byte; 0 between frames.
extern std::uint64_t mark;

// Fill pk with the next packet; ch is the scan byte.
void frame(unsigned char &ch);

// After a packet: the byte after it into ch and, if that starts a frame
// that lies whole in the block, that frame into pk; false if not.
bool quick(unsigned char &ch);

// ---- actions.cpp: what each packet type does, and the log

void act();
void log_write();  // the log gathered so far to standard output

// ---- out.cpp: the output file, from open to close

extern std::string path;  // its name
extern int outfile;       // its descriptor; -1 when there is none

void out_open(const std::string &name);  // create or empty it, or refuse
bool out_next();   // --each: a HEADER or DATA packet begins the next file; open?
void out_put(const unsigned char *p, std::size_t n);  // append, buffered
void out_write();  // what the buffer holds to the file
void out_close(bool trailer);  // write what is held and close; by a TRAILER?
bool out_failed(); // a file failed and was let go
bool out_whole();  // --each: every file so far was whole

// ---- stats.cpp: what the run has seen, for --stats and SIGUSR1

struct counts {
	std::uint64_t packets;   // framed and acted on, of any type
	std::uint64_t datas;     // DATA packets among them
	std::uint64_t payload;   // the payload bytes of all of them
	std::uint64_t written;   // bytes that reached the output file
	std::uint64_t broken;    // TRAILER and DATA packets out of sequence
	std::uint64_t broken_before;  // ... when the first TRAILER came
	bool trailer;            // the first TRAILER came
};
extern counts tally;
bool complete();  // a TRAILER came, and no packet up to it broke the sequence

// The summary line, in buf (room for 256 bytes); returns its length. Safe in
// a signal handler. Mid-run, a frame under way is not counted as skipped.
std::size_t summary(char *buf, bool final);
void report(bool final);  // the summary on standard error

// The --progress line after ms milliseconds, in buf (room for 256 bytes).
std::size_t progress_line(char *buf, std::int64_t ms);

// ---- run.cpp: how a run ends

extern int status;  // exit status so far

// The first of SIGALRM (the time limit), SIGHUP, SIGINT and SIGTERM is kept
// in caught; saving is set while the capture is saved; usr1 asks for the
// figures. Set in the handler, looked at in normal code.
extern volatile std::sig_atomic_t caught;
extern volatile std::sig_atomic_t saving;
extern volatile std::sig_atomic_t usr1;

void start_run();       // catch the signals, arm the time limit
bool ending();          // an ending signal came, and the save has not begun
bool signal_pending();  // a signal wants handling before we write or wait
void take_signals();    // handle it; an ending signal ends the run here
void idle();            // about to wait for input: everything accepted goes out
void tick(std::int64_t now);  // --progress: the status line, if one is due
void served();          // an output was lost: end the run if none is left
void warn(const char *what, const char *why);  // "framecap: what: why", status 1
void warn(const char *what, int err);          // ... why being err's text
[[noreturn]] void quit();              // close up and exit with status
[[noreturn]] void end_by_signal();     // save the capture, then die of it

#endif
