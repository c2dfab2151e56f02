// tty.cpp: see tty.h.
#include "tty.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

int line = -1;  // the terminal changed, or -1
termios saved;  // its settings before

// The fields a raw mode sets; the line took them if they read back the same.
bool took(const termios &a, const termios &b)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
		a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Remembered before they are changed: a signal handler may put them back at
// any moment.
int apply(int fd, const termios &old, const termios &raw)
{
	termios now;
	saved = old;
	line = fd;
	if (tcsetattr(fd, TCSANOW, &raw) != 0) {
		line = -1;  // nothing changed, nothing to put back
		return errno;
	}
	if (tcgetattr(fd, &now) != 0)
		return errno;
	return took(now, raw) ? 0 : -1;
}

}  // namespace

bool own_tty(int fd)
{
	pid_t sid = tcgetsid(fd);
	return sid != -1 && sid == getsid(0);
}

bool line_mode(int fd)
{
	termios t;
	return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON);
}

// Bytes in exactly as they come: no line editing, echo, signal characters,
// translation of CR and NL, stripping of the eighth bit or case, and no
// software flow control; a read returns as soon as a byte is there.
int tty_raw_in(int fd)
{
	termios old, raw;
	if (tcgetattr(fd, &old) != 0)
		return errno;
	raw = old;
	raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
#ifdef IUCLC
	raw.c_iflag &= ~IUCLC;
#endif
	raw.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
#ifdef XCASE
	raw.c_lflag &= ~XCASE;
#endif
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	return apply(fd, old, raw);
}

// Bytes out exactly as written (a 0x0A stays 0x0A), nothing that comes in
// on the line echoed back into the stream being sent, and no software flow
// control: a 0x13 from the far end (an echo, any binary data) would stop
// the line for good.
int tty_raw_out(int fd)
{
	termios old, raw;
	if (tcgetattr(fd, &old) != 0)
		return errno;
	raw = old;
	raw.c_iflag &= ~(IXON | IXOFF | IXANY);
	raw.c_oflag &= ~OPOST;
	raw.c_lflag &= ~(ECHO | ECHONL);
	return apply(fd, old, raw);
}

const char *tty_why(int err)
{
	return err > 0 ? std::strerror(err) : "the terminal did not take raw mode";
}

int tty_restore()
{
	if (line < 0)
		return 0;
	int err = errno;  // a signal handler may be calling
	int r = tcsetattr(line, TCSANOW, &saved) == 0 ? 0 : errno;
	errno = err;
	return r;
}
