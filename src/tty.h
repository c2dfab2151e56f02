// tty.h: a serial line: opened by name, locked, and its settings changed
// for the run and put back after. Shared by framecap, which reads from a
// line, and framepack, which writes to one and may read another.
#ifndef FRAMECAP_TTY_H
#define FRAMECAP_TTY_H

#include <termios.h>

// Open a serial line by name, as serial tools do: for reading and writing,
// never as our controlling terminal, and without waiting for carrier (a
// line whose carrier-detect pin is not wired would wait for ever); on
// descriptor fd in place of what was there, and non-blocking, so that no
// read or write can wait longer than we choose. Returns 0, or an errno
// value: ENOTTY for a file that is not a terminal.
int tty_open(const char *dev, int fd);

// fd is the calling process's own controlling terminal: a person at the
// keyboard, or a console logged in on, rather than a line opened by name.
bool own_tty(int fd);

// A read of nothing from fd means a line that hung up: it is a terminal in
// raw mode, where only that reads nothing, or one with no settings left. In
// line mode it is the end-of-file character a person typed.
bool tty_gone(int fd);

// fd is a terminal in line mode (canonical input).
bool line_mode(int fd);

// Take the line on fd for the run with an exclusive advisory lock (flock),
// as serial tools do, so that two programs do not split its bytes. A lock
// belongs to an open file description, which programs started on one
// descriptor share; so a line handed to us is opened again, as a
// description of our own (non-blocking, like one opened by name), and that
// is locked and put in fd's place. Returns 0, or EWOULDBLOCK when another
// program holds the line. A lock the caller holds on the description it
// handed us lets us in, and stays the caller's. A line that cannot be
// locked at all is used without a lock. tty_restore lets ours go. The
// master of a pseudo-terminal, which cannot be opened again, is marked
// taken by a name of its own that no second program can take.
int tty_lock(int fd);

// The termios speed for a rate in bits per second ("115200"), or 0 when the
// system knows no such rate; and those rates, for a message.
speed_t tty_speed(const char *baud);
const char *tty_speeds();

// The output speed of the line on fd in bits per second, or 0 if unknown.
unsigned long tty_bps(int fd);

// What a run asks of its line besides raw mode: a speed (0: keep it), and
// CLOCAL, to ignore the carrier on a line opened by name.
struct tty_want {
	speed_t speed;
	bool clocal;
};

// Put the line on fd in raw mode for reading or for writing, keeping its
// character format (the other c_cflag settings) as the user set them.
// Returns 0, an errno value, tty_no_speed when the line took all but the
// speed, or -1 when it did not take the other settings.
constexpr int tty_no_speed = -2;
int tty_raw_in(int fd, tty_want want);
int tty_raw_out(int fd, tty_want want);

// What went wrong, for a nonzero result of tty_open, tty_lock or the two
// above.
const char *tty_why(int err);

// The line on fd is gone: nothing of it is put back or unlocked, and its
// descriptor is closed at once (so that the device can have its name back)
// with /dev/null in its place.
void tty_gone_away(int fd);

// An error from opening a line by name that means it is not there yet: a
// device coming back, a node not made or not yet ours, a line held.
bool tty_not_yet(int err);

// Put the line back as it was, without discarding anything still queued on
// it, and let its lock go. Safe in a signal handler; does nothing when no
// line was taken. Returns 0 or an errno value.
int tty_restore();

#endif
