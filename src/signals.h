// signals.h: the signals that end a run, for both programs.
#ifndef FRAMECAP_SIGNALS_H
#define FRAMECAP_SIGNALS_H

#include <csignal>
#include <cstdlib>

#include "tty.h"

// Every signal whose default action ends the process and that a user, a
// terminal or a limit may send; the real-time signals besides. Each is
// caught, so that the line is put back (and framecap's capture saved)
// before the run dies of it. SIGPIPE and SIGXFSZ are not among them:
// framecap ignores both, so that a write fails instead, and framepack dies
// of SIGPIPE, quietly, when its reader goes away. The faults of a broken
// program are below.
inline constexpr int ending_signals[] = {
	SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT,
#ifdef SIGIO
	SIGIO,
#endif
#ifdef SIGPWR
	SIGPWR,
#endif
#ifdef SIGSTKFLT
	SIGSTKFLT,
#endif
};

inline bool ends_run(int sig)
{
	for (int s : ending_signals)
		if (s == sig)
			return true;
#ifdef SIGRTMIN
	return sig >= SIGRTMIN && sig <= SIGRTMAX;
#else
	return false;
#endif
}

// Catch every signal that ends a run, and SIGUSR1, with sa, which blocks
// them all while one is handled; then let them in, should the parent have
// left them blocked. A signal the parent left ignored (a background job's
// SIGINT) stays ignored, but for keep (0: none).
inline void catch_signals(struct sigaction sa, int keep)
{
	sigset_t mine;
	sigemptyset(&sa.sa_mask);
	sigemptyset(&mine);
	for (int sig = 1; sig < NSIG; sig++)
		if (sig == SIGUSR1 || ends_run(sig))
			sigaddset(&sa.sa_mask, sig);
	for (int sig = 1; sig < NSIG; sig++) {
		struct sigaction old;
		if (!sigismember(&sa.sa_mask, sig) || sigaction(sig, nullptr, &old) != 0)
			continue;
		if (sig == keep || old.sa_handler != SIG_IGN) {
			sigaction(sig, &sa, nullptr);
			sigaddset(&mine, sig);
		}
	}
	sigprocmask(SIG_UNBLOCK, &mine, nullptr);
}

// The faults of a broken program and a debugger's trap, also when someone
// sends them with kill: nothing is saved, as memory may not be sound, but
// the line is put back before the process dies of the signal, core and all.
inline constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};

inline void fault(int sig)
{
	tty_restore();
	raise(sig);  // the handler was reset to the default as it was called
}

inline void catch_faults()
{
	struct sigaction sa = {};
	sa.sa_handler = fault;
	sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	for (int sig : fault_signals)
		sigaction(sig, &sa, nullptr);
}

// Seconds the end of a run may take once it has begun: framecap's save
// after an ending signal, framepack's wait for a line to drain. The tests
// alone shorten it, with FRAMECAP_TEST_GRACE (1 to 9), so as not to wait
// out the whole of it again and again.
inline unsigned grace_seconds()
{
	const char *g = std::getenv("FRAMECAP_TEST_GRACE");
	return g && *g >= '1' && *g <= '9' && !g[1] ? static_cast<unsigned>(*g - '0') : 5;
}

#endif
