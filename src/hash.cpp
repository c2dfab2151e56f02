// hash.cpp: see hash.h.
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

struct locked {
	locked() { pthread_mutex_lock(&m); }
	~locked() { pthread_mutex_unlock(&m); }
	locked(const locked &) = delete;
	locked &operator=(const locked &) = delete;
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
			locked l;
			wait_until([] { return hashed != published; });
			k = hashed % slots;
		}
		sha_add(digest, queue[k], used[k]);
		{
			locked l;
			hashed++;
		}
		pthread_cond_broadcast(&cv);
	}
}

// The slot being filled goes to the hasher.
void publish()
{
	{
		locked l;
		used[published % slots] = fill;
		published++;
	}
	fill = 0;
	pthread_cond_broadcast(&cv);
}

// Wait until the hasher has taken all but n slots.
void behind(unsigned n)
{
	locked l;
	wait_until([n] { return published - hashed <= n; });
}

}  // namespace

// The thread takes no signal: they are the capture's to handle.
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
