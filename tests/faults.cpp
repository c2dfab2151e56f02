// faults.cpp: an LD_PRELOAD library that makes system calls misbehave the
// way slow, busy or failing devices do, so the tests can show that the
// programs cope. FAULTS holds a comma-separated list of:
//
//   short    every write writes at most one byte
//   eintr    every other read and write fails with EINTR, doing nothing
//   eagain   every other read and write fails with EAGAIN, doing nothing
//   eio=N    the Nth write (not counting standard error) fails with EIO
//   rdeio=N  the Nth read of standard input fails with EIO
//   tcfail   tcsetattr fails with EINVAL
//   tcfailfrom=N tcsetattr fails with EINVAL from its Nth call on: the line
//            is set up, and cannot be put back
//   tchup    tcsetattr fails with EIO, as on a line that hung up
//   tchupat=N the Nth tcsetattr alone fails with EIO: the line went away
//            just as it was set up, and is there again when opened
//   tcdeaf   tcsetattr succeeds but changes nothing, as a line that ignores
//            what it cannot do
//   tcpart   tcsetattr changes the local modes (c_lflag) alone, as a line
//            that takes part of what it is asked
//   maxbaud=N tcsetattr keeps the line's speed when asked for one above N
//            baud (9600, 115200, 230400 or 460800), as an adapter that
//            cannot make it does, and sets the rest
//   einval=N tcsetattr fails with EINVAL when asked for a speed above N
//            baud (as maxbaud), as an adapter that refuses it outright
//   alarms   each alarm(N) with N above 0 says so on standard error:
//            "faults: alarm N"
//   syncs    each fsync, rename and renameat2 says so on standard error,
//            with what it names: "faults: fsync PATH", "faults: rename A B"
//   race=S   signal S is raised as the program first blocks signals
//            (sigprocmask SIG_BLOCK) to wait: it came a moment before the
//            wait began, and only a look at what the handler left, after
//            the block and before the wait, sees it
//   racekill=S signal S is sent to the process, not the thread, as the
//            program first goes to wait in ppoll, its signals still
//            blocked, and left a moment for any thread that does not block
//            it to take: the one that waits would then never hear of it
//   sigwrite=S signal S is raised just before the first write to a
//            descriptor above 2 (an output file): it came a moment after
//            the program last looked for one
//   sigopen=S signal S is raised just before the first open for writing
//            that may wait (not O_NONBLOCK): an output file, a FIFO
//   openerr=N the Nth open for writing (not O_NONBLOCK) fails with EACCES
//   eofsig=S signal S is raised as a read of standard input finds its end
//   rdsig=S/N signal S is raised as the Nth read of standard input returns
//            its bytes, so that it is pending while they are handled
//   block=S  signal S is blocked before main, as a parent may leave it
//   alarm=N  an alarm of N seconds is armed before main, as a parent may
//            leave one armed across exec
//   slowrd=MS every read of standard input takes MS milliseconds more, as
//            from a slow device that always has bytes ready
//   ghost=N  the first N polls of standard input that do not wait say it
//            is readable, as when another reader takes the bytes between
//            the poll and the read
//   closesig=S signal S is raised as a descriptor above 2 open for writing
//            (an output file) is closed after standard input ended
//   nolock   flock fails with ENOLCK, as on a system without locks
//   carrier  an open of a terminal that does not ask not to wait never
//            returns (but for a signal), as a serial line's open waits for
//            a carrier that never comes
//   eclose   closing a descriptor above 2 fails with EIO (after closing it,
//            as Linux does)
//   outq=N[/S/MS] the output queue of a terminal (TIOCOUTQ) holds N bytes
//            and loses S of them every MS milliseconds (none without S), as
//            on a line held up by flow control, or a slow one; a tcflush of
//            the output throws them away, and says so on standard error:
//            "faults: output queue thrown away"
//   wsizes   each write to standard output says its size on standard
//            error: "faults: write N"
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <ctime>
#include <sys/syscall.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <string>
#include <unistd.h>
#include <algorithm>

namespace {

struct config {
	bool shortw = false, eintr = false, eagain = false, tcfail = false, tcdeaf = false, tcpart = false,
	     eclose = false, nolock = false, carrier = false, tchup = false;
	long eio = 0, rdeio = 0, openerr = 0, tcfailfrom = 0, tchupat = 0, outq = -1, ghost = 0, slowrd = 0, outq_by = 0, outq_ms = 1;
	bool wsizes = false, alarms = false, syncs = false;
	speed_t maxbaud = 0, einval = 0;
	int race = 0, racekill = 0, sigwrite = 0, sigopen = 0, eofsig = 0, block = 0, rdsig = 0, alarm = 0,
	    closesig = 0;
	long rdsig_at = 0;
};

const config &cfg()
{
	static const config c = [] {
		config c;
		const char *f = std::getenv("FAULTS");
		std::string all = f ? f : "";
		for (std::size_t at = 0; at < all.size();) {
			std::size_t end = std::min(all.find(',', at), all.size());
			std::string w = all.substr(at, end - at), key = w.substr(0, w.find('='));
			long v = key.size() < w.size() ? std::atol(w.c_str() + key.size() + 1) : 0;
			c.shortw |= w == "short";
			c.eintr |= w == "eintr";
			c.eagain |= w == "eagain";
			c.tcfail |= w == "tcfail";
			c.tchup |= w == "tchup";
			c.tcdeaf |= w == "tcdeaf";
			c.tcpart |= w == "tcpart";
			c.eclose |= w == "eclose";
			c.nolock |= w == "nolock";
			c.carrier |= w == "carrier";
			if (key == "eio")
				c.eio = v;
			if (key == "rdeio")
				c.rdeio = v;
			if (key == "openerr")
				c.openerr = v;
			if (key == "tcfailfrom")
				c.tcfailfrom = v;
			if (key == "tchupat")
				c.tchupat = v;
			if (key == "race")
				c.race = static_cast<int>(v);
			if (key == "closesig")
				c.closesig = static_cast<int>(v);
			if (key == "eofsig")
				c.eofsig = static_cast<int>(v);
			if (key == "rdsig") {
				c.rdsig = static_cast<int>(v);
				std::size_t slash = w.find('/');
				c.rdsig_at = slash == std::string::npos ? 1 : std::atol(w.c_str() + slash + 1);
			}
			if (key == "alarm")
				c.alarm = static_cast<int>(v);
			if (key == "block")
				c.block = static_cast<int>(v);
			if (key == "slowrd")
				c.slowrd = v;
			if (key == "ghost")
				c.ghost = v;
			auto baud = [](long b) {
				return b == 9600 ? B9600 : b == 115200 ? B115200 : b == 230400 ? B230400 : B460800;
			};
			if (key == "maxbaud")
				c.maxbaud = baud(v);
			if (key == "einval")
				c.einval = baud(v);
			if (key == "racekill")
				c.racekill = static_cast<int>(v);
			if (key == "sigwrite")
				c.sigwrite = static_cast<int>(v);
			if (key == "sigopen")
				c.sigopen = static_cast<int>(v);
			c.alarms |= w == "alarms";
			c.syncs |= w == "syncs";
			if (key == "outq") {
				c.outq = v;
				std::size_t a = w.find('/'), b = w.find('/', a + 1);
				if (b != std::string::npos) {
					c.outq_by = std::atol(w.c_str() + a + 1);
					c.outq_ms = std::max(1L, std::atol(w.c_str() + b + 1));
				}
			}
			c.wsizes |= w == "wsizes";
			at = end + 1;
		}
		return c;
	}();
	return c;
}

template <class F> F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Every other call fails, when asked to.
bool flaky()
{
	static unsigned calls;
	if ((!cfg().eintr && !cfg().eagain) || calls++ % 2 == 0)
		return false;
	bool intr = cfg().eintr && (!cfg().eagain || calls % 4 == 1);
	errno = intr ? EINTR : EAGAIN;
	return true;
}

// Before a read: one of standard input is slowed, or fails, when asked to.
bool read_fails(int fd)
{
	if (fd == 0 && cfg().slowrd)
		usleep(static_cast<useconds_t>(cfg().slowrd * 1000));
	static long reads;
	if (fd != 0 || !cfg().rdeio || ++reads != cfg().rdeio)
		return false;
	errno = EIO;
	return true;
}

bool input_ended;

// Straight to standard error, past the write() below.
void say(const std::string &s)
{
	syscall(SYS_write, 2, s.data(), s.size());
}

// The output queue of outq=N/S/MS, as of now: it starts to empty at the
// first look.
bool thrown;
long queued()
{
	static timespec first;
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	if (!first.tv_sec && !first.tv_nsec)
		first = now;
	long ms = (now.tv_sec - first.tv_sec) * 1000 + (now.tv_nsec - first.tv_nsec) / 1000000;
	long q = cfg().outq - cfg().outq_by * (ms / cfg().outq_ms);
	return thrown || q < 0 ? 0 : q;
}

// The end of standard input brings its signal, or the Nth read that
// brings bytes.
ssize_t at_end(int fd, ssize_t n)
{
	static long reads;
	if (n == 0 && fd == 0)
		input_ended = true;
	if (n == 0 && fd == 0 && cfg().eofsig)
		raise(cfg().eofsig);
	if (n > 0 && fd == 0 && cfg().rdsig && ++reads == cfg().rdsig_at)
		raise(cfg().rdsig);
	return n;
}

__attribute__((constructor)) void block_early()
{
	if (cfg().alarm)
		alarm(static_cast<unsigned>(cfg().alarm));
	if (cfg().block) {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, cfg().block);
		sigprocmask(SIG_BLOCK, &set, nullptr);
	}
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t n)
{
	static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
	static long writes;
	if (fd == 1 && cfg().wsizes)
		say("faults: write " + std::to_string(n) + "\n");
	static bool signalled;
	if (fd > 2 && cfg().sigwrite && !signalled) {
		signalled = true;
		raise(cfg().sigwrite);
	}
	if (fd != 2) {
		if (cfg().eio && ++writes == cfg().eio) {
			errno = EIO;
			return -1;
		}
		if (flaky())
			return -1;
		if (cfg().shortw && n > 1)
			n = 1;
	}
	return real(fd, buf, n);
}

ssize_t read(int fd, void *buf, size_t n)
{
	static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
	if (read_fails(fd) || flaky())
		return -1;
	return at_end(fd, real(fd, buf, n));
}

ssize_t preadv2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
	static auto real = next<ssize_t (*)(int, const struct iovec *, int, off_t, int)>("preadv2");
	if (read_fails(fd) || flaky())
		return -1;
	return at_end(fd, real(fd, iov, cnt, off, flags));
}

int tcsetattr(int fd, int when, const struct termios *t)
{
	static auto real = next<int (*)(int, int, const struct termios *)>("tcsetattr");
	static long calls;
	++calls;
	if (cfg().tcfail || cfg().tchup || (cfg().tcfailfrom && calls >= cfg().tcfailfrom)) {
		errno = cfg().tchup ? EIO : EINVAL;
		return -1;
	}
	if (calls == cfg().tchupat) {
		errno = EIO;
		return -1;
	}
	if (cfg().tcdeaf)
		return 0;
	if (cfg().tcpart) {
		termios part;
		if (tcgetattr(fd, &part) != 0)
			return -1;
		part.c_lflag = t->c_lflag;
		return real(fd, when, &part);
	}
	// The rates' codes grow with the rate.
	if (cfg().einval && cfgetospeed(t) > cfg().einval) {
		errno = EINVAL;
		return -1;
	}
	if (cfg().maxbaud && cfgetospeed(t) > cfg().maxbaud) {
		termios kept = *t, was;
		if (tcgetattr(fd, &was) != 0)
			return -1;
		cfsetispeed(&kept, cfgetispeed(&was));
		cfsetospeed(&kept, cfgetospeed(&was));
		return real(fd, when, &kept);
	}
	return real(fd, when, t);
}

int close(int fd)
{
	static auto real = next<int (*)(int)>("close");
	bool output = fd > 2 && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
	int r = real(fd);
	if (output && input_ended && cfg().closesig)
		raise(cfg().closesig);
	if (r == 0 && fd > 2 && cfg().eclose) {
		errno = EIO;
		return -1;
	}
	return r;
}

int flock(int fd, int op)
{
	static auto real = next<int (*)(int, int)>("flock");
	if (cfg().nolock) {
		errno = ENOLCK;
		return -1;
	}
	return real(fd, op);
}

int open(const char *path, int flags, ...)
{
	static auto real = next<int (*)(const char *, int, ...)>("open");
	va_list ap;
	va_start(ap, flags);
	mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
	va_end(ap);
	static bool signalled;
	static long opens;
	bool writing = (flags & O_ACCMODE) != O_RDONLY && !(flags & O_NONBLOCK);
	if (cfg().sigopen && !signalled && writing) {
		signalled = true;
		raise(cfg().sigopen);
	}
	if (cfg().openerr && writing && ++opens == cfg().openerr) {
		errno = EACCES;
		return -1;
	}
	int fd = real(path, flags, mode);
	if (fd >= 0 && cfg().carrier && !(flags & O_NONBLOCK) && isatty(fd)) {
		close(fd);
		pause();  // the carrier never comes; a signal breaks the wait
		errno = EINTR;
		return -1;
	}
	return fd;
}

int ioctl(int fd, unsigned long req, ...)
{
	static auto real = next<int (*)(int, unsigned long, void *)>("ioctl");
	va_list ap;
	va_start(ap, req);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (req == TIOCOUTQ && cfg().outq >= 0) {
		*static_cast<int *>(arg) = static_cast<int>(queued());
		return 0;
	}
	return real(fd, req, arg);
}

int tcflush(int fd, int which)
{
	static auto real = next<int (*)(int, int)>("tcflush");
	if (cfg().outq >= 0 && (which == TCOFLUSH || which == TCIOFLUSH)) {
		thrown = true;
		say("faults: output queue thrown away\n");
	}
	return real(fd, which);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	static auto real = next<int (*)(int, const sigset_t *, sigset_t *)>("sigprocmask");
	static bool raced;
	if (cfg().race && how == SIG_BLOCK && !raced) {
		raced = true;
		raise(cfg().race);
	}
	return real(how, set, old);
}

// What descriptor fd names.
std::string named(int fd)
{
	char to[4096];
	std::string link = "/proc/self/fd/" + std::to_string(fd);
	ssize_t n = readlink(link.c_str(), to, sizeof to - 1);
	return n > 0 ? std::string(to, static_cast<std::size_t>(n)) : "?";
}

int fsync(int fd)
{
	static auto real = next<int (*)(int)>("fsync");
	if (cfg().syncs)
		say("faults: fsync " + named(fd) + "\n");
	return real(fd);
}

int rename(const char *from, const char *to)
{
	static auto real = next<int (*)(const char *, const char *)>("rename");
	if (cfg().syncs)
		say(std::string("faults: rename ") + from + " " + to + "\n");
	return real(from, to);
}

int renameat2(int olddir, const char *from, int newdir, const char *to, unsigned flags)
{
	static auto real = next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
	if (cfg().syncs)
		say(std::string("faults: rename ") + from + " " + to + "\n");
	return real(olddir, from, newdir, to, flags);
}

unsigned alarm(unsigned secs)
{
	static auto real = next<unsigned (*)(unsigned)>("alarm");
	if (cfg().alarms && secs > 0) {  // by hand: a signal handler may call
		char buf[32] = "faults: alarm ";
		char digits[12];
		int k = 0, n = 14;
		for (unsigned v = secs; v; v /= 10)
			digits[k++] = static_cast<char>('0' + v % 10);
		while (k > 0)
			buf[n++] = digits[--k];
		buf[n++] = '\n';
		syscall(SYS_write, 2, buf, static_cast<std::size_t>(n));
	}
	return real(secs);
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask)
{
	static auto real = next<int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *)>("ppoll");
	static bool killed;
	if (cfg().racekill && !killed) {
		killed = true;
		kill(getpid(), cfg().racekill);
		// A moment for another thread to take it, if one may.
		sigset_t pending;
		for (int i = 0; i < 200 && sigpending(&pending) == 0 && sigismember(&pending, cfg().racekill); i++)
			usleep(1000);
	}
	return real(fds, n, t, mask);
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
	static auto real = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
	static long ghosts;
	if (timeout == 0 && n == 1 && fds[0].fd == 0 && ghosts < cfg().ghost) {
		ghosts++;
		fds[0].revents = POLLIN;
		return 1;
	}
	return real(fds, n, timeout);
}
}
