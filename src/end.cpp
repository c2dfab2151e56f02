// end.cpp: see end.h.
#include "end.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "cli.h"
#include "fmt.h"
#include "input.h"
#include "io.h"
#include "line.h"
#include "log.h"
#include "meter.h"
#include "out.h"
#include "packet.h"
#include "report.h"
#include "say.h"
#include "sig.h"
#include "signals.h"
#include "due.h"
#include "events.h"
#include "exec.h"
#include "tty.h"

namespace {

unsigned grace;  // seconds the save may take

volatile std::sig_atomic_t dying;
volatile std::sig_atomic_t by_limit;  // the first ending signal was the time limit

// "framecap: time limit of N seconds reached", in buf; its length.
std::size_t limit_line(char *buf)
{
	char *p = text(buf, "framecap: time limit of ");
	p = dec(p, opt.limit);
	p = opt.limit == 1 ? text(p, " second reached\n") : text(p, " seconds reached\n");
	return static_cast<std::size_t>(p - buf);
}

// The line of n bytes at buf + stamp_len + 1 begins with the time with
// --timestamps (it is moved to buf otherwise): the line at buf, and its
// length. Safe in a signal handler.
std::size_t stamp_line(char *buf, std::size_t n)
{
	if (!stamped) {
		std::memmove(buf, buf + stamp_len + 1, n);
		return n;
	}
	utc_stamp(buf, wall_ms());
	buf[stamp_len] = ' ';
	return stamp_len + 1 + n;
}

// Put the line back and die of the first ending signal. Safe in a signal
// handler.
[[noreturn]] void die_now()
{
	tty_restore();
	int sig = caught;
	struct sigaction sa = {};
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);
	_exit(128 + sig);
}

// The signal handler only records. The first ending signal wins, and arms
// the grace period itself: whatever write or open is waiting then, or
// starts waiting a moment later, is broken by the alarm. Should the save
// still hang when the grace period is over, the run ends here, the one
// place besides finish that does. A SIGALRM that the time limit sent, not
// a person, is the limit reached.
void handler(int sig, siginfo_t *si, void *)
{
	if (sig == SIGUSR1) {
		usr1 = 1;
		return;
	}
	if (sig == SIGCHLD) {
		child = 1;
		return;
	}
	if (sig == SIGABRT)
		tty_restore();  // abort() will not come back here: the line first
	if (!caught) {
		caught = sig;
		by_limit = sig == SIGALRM && opt.limit && si && si->si_code != SI_USER && si->si_code != SI_QUEUE
#ifdef SI_TKILL
			&& si->si_code != SI_TKILL
#endif
			;
		alarm(grace);
		return;
	}
	if (sig != SIGALRM || !saving)
		return;  // the save goes on; the first signal ends the run
	if (!dying) {
		dying = 1;
		alarm(1);  // not even the last words may hang
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGALRM);
		sigprocmask(SIG_UNBLOCK, &set, nullptr);
		char buf[256];
		ssize_t r = 0;
		if (by_limit)
			r = write(2, buf, stamp_line(buf, limit_line(buf + stamp_len + 1)));
		if (opt.stats || usr1)
			r = write(2, buf, stamp_line(buf, report_line(buf + stamp_len + 1, true)));
		(void)r;  // nothing more can be done
	}
	die_now();
}

// From here the save is the signal's: nothing breaks it off, and it has
// the grace period.
void save_now()
{
	if (!saving) {
		saving = 1;
		alarm(grace);
	}
}

// --exec: the commands still to run are waited for, one after another, but
// an ending signal or the time limit ends the wait.
void wait_for_commands()
{
	while (exec_busy() && !caught) {
		if (child)
			exec_reap();
		else
			await(-1, 0, [] { return child || ending(); }, -1);
	}
	if (exec_busy())
		exec_leave();
}

// One step of the end, done whole: a step that an ending signal broke off
// runs again as part of that signal's save.
template <class F> void step(F f)
{
	while (!f())
		save_now();
}

}  // namespace

// Every ending signal is caught, and SIGUSR1, which asks for the figures,
// as it does of dd. No SA_RESTART: a signal has to break a write or an open
// that waits. The time limit's own signal is caught even if it was ignored.
// A file-size limit makes a write fail, not the process die.
void end_start()
{
	grace = grace_seconds();
	std::signal(SIGXFSZ, SIG_IGN);
	struct sigaction sa = {};
	sa.sa_sigaction = handler;
	sa.sa_flags = SA_SIGINFO;
	catch_signals(sa, SIGALRM);
	catch_faults();
	if (!opt.exec.empty()) {  // a command's end is heard, and it is not left a zombie
		sa.sa_flags |= SA_NOCLDSTOP;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGCHLD, &sa, nullptr);
	}
	alarm(opt.limit);  // 0 cancels one the parent left armed
}

// 1 for an error; with --once or --each, 3 for a capture that is not whole.
int finish(bool began)
{
	closing = true;
	if (caught == SIGINT || caught == SIGQUIT)
		meter_echoed();  // ^C or ^\ stands where the cursor was
	if (caught)
		save_now();
	if (began) {
		frame_rest();
		if (line_hunting())
			note(in_name, "no speed found", ending);
		step([] { return out_close(false); });
		event_skips(skips::at_end);
		step([] { return log_flush(true); });
		step(out_tell);
		wait_for_commands();
		if (events_on()) {  // --json: the summary is the log's last event
			report_event(true);
			step([] { return log_flush(true); });
		}
	}
	if (!caught)
		if (int err = tty_restore(); err && err != EIO)
			warn(in_name, err);
	if (began && opt.progress)
		step([] {
			std::int64_t now = now_ms();
			return progress_show(now, quiet_for(now), line_away(), true);
		});
	if (by_limit) {
		char s[256];
		tell(s, limit_line(s), nullptr);
	}
	if (began && (opt.stats || usr1))  // the last summary answers a SIGUSR1 still pending
		step([] { return report_summary(true); });
	if (caught)
		die_now();
	return status ? status : !out_all_whole() ? 3 : 0;
}
