// io.h: writing to and waiting on descriptors that may be slow, non-blocking
// or interrupted by signals. Shared by framecap and framepack.
#ifndef FRAMECAP_IO_H
#define FRAMECAP_IO_H

#include <cstddef>
#include <sys/stat.h>

// Sleep until fd is ready for events (POLLIN, POLLOUT), until a signal
// comes, or for ms milliseconds at most (-1: no limit). stop, when given, is
// asked with every signal held off, and the wait starts in the same step as
// they are let in again: a signal that sets what stop looks at can never
// slip in between and leave us asleep. Returns 0 when the time ran out.
int await(int fd, short events, bool (*stop)(), int ms = -1);

// A read of fd would not wait: something is there, or its end.
bool ready(int fd);

// fd is the very file, pipe or socket that other describes: reading it
// while writing it would read one's own output, truncating it would empty
// one's input, and two streams written to it would be mixed. A device
// (/dev/null, a terminal) is not: what is written to it does not come back.
bool same_file(int fd, const struct stat &other);

// A closed 0, 1 or 2 would be handed to the next file opened, and the input
// or a log would then be mixed up with it. Fill them with /dev/null: open
// both ways when using them should do no harm, or the other way round, so
// that using them fails as it would have. False if that cannot be done.
bool std_fds(bool usable);

// Write the n bytes at p to fd, retrying after EINTR and waiting out EAGAIN.
// Returns how many were written: fewer than n after an error (errno tells
// which), when stop, looked at before every write, says a signal needs
// attention first, or, with ETIMEDOUT, when a non-blocking fd took nothing
// for stall milliseconds (-1: no bound).
std::size_t put_all(int fd, const void *p, std::size_t n, bool (*stop)(), int stall = -1);

// A pipe or FIFO on fd, opened again as a description of our own and
// non-blocking, in fd's place: a write to it can then be given up on
// without changing the descriptor that others share. Anything else is left
// as it is.
void own_pipe(int fd, int flags);

#endif
