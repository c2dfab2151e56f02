// tty.cpp: see tty.h.
#include "tty.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The lines taken, at most one each way: framepack may read one and write
// another.
struct held {
	int changed_fd = -1;  // the terminal whose settings were changed, or -1
	termios saved;        // its settings before the first change
	int locked_fd = -1;   // the terminal locked, or -1
	int marked_fd = -1;   // the pseudo-terminal master marked taken, or -1
	int mark = -1;        // ... by this socket
};
held lines[2];
unsigned by_name;  // bit fd: the line on fd was opened by name

// The slot of the line on fd: the one that has it, or a free one.
held &slot(int fd)
{
	for (held &h : lines)
		if (h.changed_fd == fd || h.locked_fd == fd || h.marked_fd == fd)
			return h;
	const held &z = lines[0];
	return z.changed_fd < 0 && z.locked_fd < 0 && z.marked_fd < 0 ? lines[0] : lines[1];
}

// The rates termios knows, by name.
struct rate {
	const char *baud;
	speed_t speed;
};

constexpr rate rates[] = {
	{"50", B50}, {"75", B75}, {"110", B110}, {"134", B134}, {"150", B150}, {"200", B200}, {"300", B300},
	{"600", B600}, {"1200", B1200}, {"1800", B1800}, {"2400", B2400}, {"4800", B4800}, {"9600", B9600},
	{"19200", B19200}, {"38400", B38400},
#ifdef B57600
	{"57600", B57600},
#endif
#ifdef B115200
	{"115200", B115200},
#endif
#ifdef B230400
	{"230400", B230400},
#endif
#ifdef B460800
	{"460800", B460800},
#endif
#ifdef B500000
	{"500000", B500000},
#endif
#ifdef B576000
	{"576000", B576000},
#endif
#ifdef B921600
	{"921600", B921600},
#endif
#ifdef B1000000
	{"1000000", B1000000},
#endif
#ifdef B1152000
	{"1152000", B1152000},
#endif
#ifdef B1500000
	{"1500000", B1500000},
#endif
#ifdef B2000000
	{"2000000", B2000000},
#endif
#ifdef B2500000
	{"2500000", B2500000},
#endif
#ifdef B3000000
	{"3000000", B3000000},
#endif
#ifdef B3500000
	{"3500000", B3500000},
#endif
#ifdef B4000000
	{"4000000", B4000000},
#endif
};

// What a run asks besides raw mode.
void ask(termios &t, tty_want want)
{
	if (want.speed) {
		cfsetispeed(&t, want.speed);
		cfsetospeed(&t, want.speed);
	}
	if (want.clocal)
		t.c_cflag |= CLOCAL;
}

// The fields a raw mode sets, and CLOCAL when asked for; the line took them
// if they read back the same.
bool took(const termios &a, const termios &b, tty_want want)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
		a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
		(!want.clocal || (a.c_cflag & CLOCAL));
}

// A driver may keep its old rate, silently, for one it cannot make.
bool took_speed(const termios &a, tty_want want)
{
	return !want.speed || (cfgetispeed(&a) == want.speed && cfgetospeed(&a) == want.speed);
}

// Remembered before they are changed: a signal handler may put them back at
// any moment, so the settings are in place before the handler can see that
// there are some. A line set up again keeps what it had before the first
// set-up: that is what goes back at the end.
int apply(int fd, const termios &old, const termios &raw, tty_want want)
{
	termios now;
	held &h = slot(fd);
	bool first = h.changed_fd != fd;
	if (first) {
		h.saved = old;
		std::atomic_signal_fence(std::memory_order_seq_cst);
		h.changed_fd = fd;
	}
	if (tcsetattr(fd, TCSANOW, &raw) != 0) {
		if (first)
			h.changed_fd = -1;  // nothing changed, nothing to put back
		return errno;
	}
	if (tcgetattr(fd, &now) != 0)
		return errno;
	if (!took(now, raw, want))
		return -1;
	return took_speed(now, want) ? 0 : tty_no_speed;
}

// The terminal on fd opened again, as a description of our own, or fd when
// that cannot be had.
int reopen(int fd)
{
	std::string again = "/proc/self/fd/" + std::to_string(fd);
	int own = open(again.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	struct stat a, b;
	if (own >= 0 && fstat(own, &a) == 0 && fstat(fd, &b) == 0 && a.st_rdev == b.st_rdev)
		return own;
	if (own >= 0)
		close(own);
	return fd;
}

}  // namespace

int tty_open(const char *dev, int fd)
{
	int got = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (got < 0)
		return errno;
	int err = 0;
	if (!isatty(got))
		err = ENOTTY;
	else if (dup2(got, fd) != fd)
		err = errno;
	else
		by_name |= 1u << fd;
	close(got);
	return err;
}

bool own_tty(int fd)
{
	pid_t sid = tcgetsid(fd);
	return sid != -1 && sid == getsid(0);
}

bool tty_gone(int fd)
{
	termios t;
	if (tcgetattr(fd, &t) != 0)
		return errno == EIO;  // a line that hung up; ENOTTY: no line at all
	return !(t.c_lflag & ICANON);
}

bool line_mode(int fd)
{
	termios t;
	return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON);
}

namespace {

// A pseudo-terminal's master cannot be opened again as a description of
// our own, and a lock on it would be one on every master, which all share
// one inode. The pair is marked taken instead by a name of its own in the
// abstract socket namespace, which the system lets go when we end. A lock
// the caller holds on the master is not touched.
int mark_master(int fd, unsigned n)
{
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return 0;  // no marks here: the line is used as it is
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	int len = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "framecap/pts/%u", n);
	if (bind(s, reinterpret_cast<sockaddr *>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0) {
		int err = errno;
		close(s);
		return err == EADDRINUSE ? EWOULDBLOCK : 0;
	}
	held &h = slot(fd);
	h.marked_fd = fd;
	h.mark = s;
	return 0;
}

}  // namespace

int tty_lock(int fd)
{
#ifdef TIOCGPTN
	unsigned n;
	if (!(by_name & (1u << fd)) && ioctl(fd, TIOCGPTN, &n) == 0)
		return mark_master(fd, n);
#endif
	int own = by_name & (1u << fd) ? fd : reopen(fd);
	bool mine = true;  // the lock, once taken, is ours to let go
	int r;
	while ((r = flock(own, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR)
		;
	if (r != 0) {
		if (errno != EWOULDBLOCK) {
			mine = false;  // no locks here: the line is used as it is
		} else if (own != fd && flock(fd, LOCK_EX | LOCK_NB) == 0) {
			mine = false;  // the caller holds it, on the description it handed us
		} else {
			if (own != fd)
				close(own);
			return EWOULDBLOCK;
		}
	}
	if (own != fd) {
		int err = dup2(own, fd) == fd ? 0 : errno;
		close(own);
		if (err)
			return err;
	}
	if (mine)
		slot(fd).locked_fd = fd;
	return 0;
}

speed_t tty_speed(const char *baud)
{
	for (const rate &r : rates)
		if (std::strcmp(baud, r.baud) == 0)
			return r.speed;
	return 0;
}

unsigned long tty_bps(int fd)
{
	termios t;
	if (tcgetattr(fd, &t) != 0)
		return 0;
	for (const rate &r : rates)
		if (r.speed == cfgetospeed(&t))
			return std::strtoul(r.baud, nullptr, 10);
	return 0;
}

const char *tty_speeds()
{
	static const std::string all = [] {
		std::string s;
		for (const rate &r : rates)
			s += (s.empty() ? "" : ", ") + std::string(r.baud);
		return s;
	}();
	return all.c_str();
}

// Bytes in exactly as they come: no line editing, echo, signal characters,
// translation of CR and NL, stripping of the eighth bit or case, and no
// software flow control; a read returns as soon as a byte is there.
int tty_raw_in(int fd, tty_want want)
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
	ask(raw, want);
	return apply(fd, old, raw, want);
}

// Bytes out exactly as written (a 0x0A stays 0x0A), nothing that comes in
// on the line echoed back into the stream being sent, and no software flow
// control: a 0x13 from the far end (an echo, any binary data) would stop
// the line for good.
int tty_raw_out(int fd, tty_want want)
{
	termios old, raw;
	if (tcgetattr(fd, &old) != 0)
		return errno;
	raw = old;
	raw.c_iflag &= ~(IXON | IXOFF | IXANY);
	raw.c_oflag &= ~OPOST;
	raw.c_lflag &= ~(ECHO | ECHONL);
	ask(raw, want);
	return apply(fd, old, raw, want);
}

const char *tty_why(int err)
{
	if (err == ENOTTY)
		return "not a serial line";
	if (err == EWOULDBLOCK)
		return "in use by another program";
	if (err == tty_no_speed)
		return "the line does not go at that speed";
	if (err == EIO)
		return "line hung up";
	return err > 0 ? std::strerror(err) : "the terminal did not take raw mode";
}

// A signal handler may put the lines back at any moment (tty_restore), and
// must never do so on a descriptor that no longer is the line: both slots
// are forgotten first, and the fence keeps the compiler from moving those
// stores down past the descriptor's replacement, which it otherwise may,
// as nothing it can see reads them in between.
void tty_gone_away(int fd)
{
	for (held &h : lines) {
		if (h.changed_fd == fd || h.locked_fd == fd)
			h.changed_fd = h.locked_fd = -1;
		if (h.marked_fd == fd) {
			close(h.mark);
			h.marked_fd = h.mark = -1;
		}
	}
	std::atomic_signal_fence(std::memory_order_seq_cst);
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null < 0 || dup2(null, fd) != fd)
		close(fd);
	if (null >= 0 && null != fd)
		close(null);
}

bool tty_not_yet(int err)
{
	return err == ENOENT || err == ENODEV || err == ENXIO || err == EIO || err == EACCES || err == EBUSY ||
		err == EWOULDBLOCK;
}

int tty_restore()
{
	int err = errno;  // a signal handler may be calling
	int r = 0;
	for (const held &h : lines) {
		if (h.changed_fd >= 0 && tcsetattr(h.changed_fd, TCSANOW, &h.saved) != 0)
			r = errno;
		if (h.locked_fd >= 0)
			flock(h.locked_fd, LOCK_UN);
	}
	errno = err;
	return r;
}
