// tty.h: a serial line's settings, changed for the run and put back after.
// Shared by framecap, which reads from a line, and framepack, which writes
// to one. Each program changes at most one line.
#ifndef FRAMECAP_TTY_H
#define FRAMECAP_TTY_H

// fd is the calling process's own controlling terminal: a person at the
// keyboard, or a console logged in on, rather than a line opened by name.
bool own_tty(int fd);

// fd is a terminal in line mode (canonical input).
bool line_mode(int fd);

// Put the line on fd in raw mode for reading or for writing, keeping its
// speed and character format (the c_cflag settings) as the user set them.
// Returns 0, an errno value, or -1 when the line did not take the settings.
int tty_raw_in(int fd);
int tty_raw_out(int fd);

// What went wrong, for a nonzero result of the two above.
const char *tty_why(int err);

// Put the line back as it was, without discarding anything still queued on
// it. Safe in a signal handler; does nothing when no line was changed.
// Returns 0 or an errno value.
int tty_restore();

#endif
