// hash.cpp: see hash.h.
//
// Who touches what. The capture thread alone fills the slot queue[published
// % slots] and alone reads and writes fill; it hands the slot over by
// setting used[] and counting it in published, under the mutex. The hasher
// alone reads the slots from hashed to published, and alone adds to digest
// between hash_begin and hash_end; it counts a slot done in hashed, under
// the mutex. Each side waits for the other on the one condition variable,
// for different things (a slot to hash; a slot free, or all hashed): a
// broadcast wakes whichever side waits, and a wait that wakes for the other
// side's news looks again and sleeps on. sha_begin and sha_end touch digest
// only when behind(0) has seen the hasher idle.
#include "hash.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace {

constexpr unsigned slots = 4;
constexpr std::size_t slot_size = 1 << 18;
unsigned char queue[slots][slot_size];
std::size_t used[slots];
std::size_t fill;       // bytes in the slot being filled
unsigned published;     // slots handed to the hasher, counted for ever
unsigned hashed;        // ... and hashed
// Plain POSIX ones: they have no destructor that would wait, at exit, for a
// hasher that waits on them.
pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

struct guard {
	guard() { pthread_mutex_lock(&m); }
	~guard() { pthread_mutex_unlock(&m); }
	guard(const guard &) = delete;
	guard &operator=(const guard &) = delete;
};

template <class F> void wait_until(F ok)
{
	while (!ok())
		pthread_cond_wait(&cv, &m);
}
sha digest;
bool started;

void hasher()
{
	for (;;) {
		unsigned k;
		{
			guard g;
			wait_until([] { return hashed != published; });
			k = hashed % slots;
		}
		sha_add(digest, queue[k], used[k]);
		{
			guard g;
			hashed++;
		}
		pthread_cond_broadcast(&cv);
	}
}

// The slot being filled goes to the hasher.
void publish()
{
	{
		guard g;
		used[published % slots] = fill;
		published++;
	}
	fill = 0;
	pthread_cond_broadcast(&cv);
}

// Wait until the hasher has taken all but n slots. The wait is the
// hasher's work and no more: a signal that comes meanwhile is handled (the
// handler only records it) and the wait goes on, for the hasher never
// waits on anything the capture would have to do first; the run takes the
// signal when the capture comes back.
void behind(unsigned n)
{
	guard g;
	wait_until([n] { return published - hashed <= n; });
}

}  // namespace

// The thread takes no signal: they are the capture's to handle, and a
// signal the hasher took would not break the wait the capture is in.
void hash_begin()
{
	if (!started) {
		started = true;
		sigset_t all, old;
		sigfillset(&all);
		pthread_sigmask(SIG_BLOCK, &all, &old);
		std::thread(hasher).detach();
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}
	behind(0);
	fill = 0;
	sha_begin(digest);
}

void hash_add(const unsigned char *p, std::size_t n)
{
	while (n > 0) {
		if (fill == 0)
			behind(slots - 1);  // the slot to fill is free
		std::size_t k = std::min(n, slot_size - fill);
		std::memcpy(queue[published % slots] + fill, p, k);
		fill += k;
		p += k;
		n -= k;
		if (fill == slot_size)
			publish();
	}
}

void hash_end(unsigned char out[sha_len])
{
	if (fill > 0)
		publish();
	behind(0);
	sha_end(digest, out);
}
