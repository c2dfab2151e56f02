// io.cpp: see io.h.
#include "io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

// Every signal is held off while stop is asked; ppoll then lets the caller's old mask back in only
// for its wait, so a signal that sets what stop reads either shows in stop or ends the wait.
int await(int fd, short events, bool (*stop)(), int ms)
{
	sigset_t all, old;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &old);
	// When stop already says yes, no wait happens and -1 comes back, which callers cannot take for
	// a timeout (0).
	int r = -1;
	if (!stop || !stop()) {
		pollfd p = {fd, events, 0};
		// Example: ms 1500 gives 1 second and 500000000 nanoseconds.
		timespec t = {ms / 1000, ms % 1000 * 1000000L};
		r = ppoll(&p, 1, ms < 0 ? nullptr : &t, &old);
	}
	sigprocmask(SIG_SETMASK, &old, nullptr);
	return r;
}

bool ready(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) != 0;
}

bool same_file(int fd, const struct stat &other)
{
	struct stat st;
	return fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode) && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

bool std_fds(bool usable)
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", usable ? O_RDWR : fd ? O_RDONLY : O_WRONLY) != fd)
			return false;
	return true;
}

std::size_t put_all(int fd, const void *p, std::size_t n, bool (*stop)(), int stall)
{
	const char *b = static_cast<const char *>(p);
	std::size_t done = 0;
	while (done < n) {
		if (stop && stop()) {
			errno = EINTR;
			break;
		}
		ssize_t w = write(fd, b + done, n - done);
		if (w > 0) {
			done += static_cast<std::size_t>(w);
		} else if (w == 0) {
			errno = ENOSPC;
			break;
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			// A timed-out wait ends the loop; after any other return the loop comes back, asks
			// stop, and writes again.
			if (await(fd, POLLOUT, stop, stall) == 0) {
				errno = ETIMEDOUT;
				break;
			}
		} else if (errno != EINTR) {
			break;
		}
	}
	return done;
}

void own_pipe(int fd, int flags)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
		return;
	// Opening through /proc gives a new open description of the same FIFO, so O_NONBLOCK set here
	// stays off the one that others share.
	std::string again = "/proc/self/fd/" + std::to_string(fd);
	int own = open(again.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
	if (own < 0)
		return;
	dup2(own, fd);
	close(own);
}
