// run.cpp: how a run goes and ends. The time limit, a hang-up and the usual
// requests to stop end it only once the capture is saved, and then by the
// signal itself, as it would have ended without us. How long input may be
// waited for, and what a quiet line means, is decided here too.
#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "actions.h"
#include "cli.h"
#include "fmt.h"
#include "input.h"
#include "io.h"
#include "meter.h"
#include "out.h"
#include "packet.h"
#include "say.h"
#include "sig.h"
#include "signals.h"
#include "stats.h"
#include "tty.h"

namespace {

unsigned grace;  // seconds the save may take

volatile std::sig_atomic_t dying;
volatile std::sig_atomic_t timed_out;  // the first ending signal was the time limit

// With --idle or --progress the time is looked at, once for each read that
// brings bytes: heard is when the last did.
bool timed;
std::int64_t heard;

bool gone;  // --reconnect: the line is away
bool probing;  // --speed auto: no speed is found yet

// "framecap: time limit of N seconds reached", in buf; its length.
std::size_t limit_line(char *buf)
{
	char *p = text(buf, "framecap: time limit of ");
	p = dec(p, limit);
	p = limit == 1 ? text(p, " second reached\n") : text(p, " seconds reached\n");
	return static_cast<std::size_t>(p - buf);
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

// The signal handler. The first ending signal wins, and arms the grace
// period itself: whatever write or open is waiting then, or starts waiting a
// moment later, is broken by the alarm. Should the save still hang when the
// grace period is over, the run ends here. A SIGALRM that the time limit
// sent, not a person, is the limit reached.
void handler(int sig, siginfo_t *si, void *)
{
	if (sig == SIGUSR1) {
		usr1 = 1;
		return;
	}
	if (sig == SIGABRT)
		tty_restore();  // abort() will not come back here: the line first
	if (!caught) {
		caught = sig;
		timed_out = sig == SIGALRM && limit && si && si->si_code != SI_USER && si->si_code != SI_QUEUE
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
		if (timed_out)
			r = write(2, buf, limit_line(buf));
		if (stats || usr1)
			r = write(2, buf, summary(buf, true));
		(void)r;  // nothing more can be done
	}
	die_now();
}

// The summary on standard error. Only an ending signal breaks it off: it
// ends the run, and with it comes the last one. One that cannot be written
// is an error like any other, though there is nowhere left to say so.
void report(bool final)
{
	char s[256];
	std::size_t n = summary(s, final);
	if (!tell(s, n, ending)) {
		if (ending())
			take_signals();
		status = 1;
	}
}

// The input read as of the last few status lines: the rate shown is that of
// the last few seconds, not the average since the start.
constexpr int window = 6;
struct sample {
	std::int64_t at;
	std::uint64_t got;
} seen[window];
unsigned lines_shown;

// The --progress line as of now; the last one is ended for good. One that
// cannot be written is an error, as a log line is. A line quiet for two
// seconds or more says for how long instead of a rate.
void show_progress(std::int64_t now, bool last, bool (*stop)())
{
	seen[lines_shown++ % window] = {now, got};
	sample from = {now - meter_elapsed(now), 0};  // the start, until the window is full
	if (lines_shown > window)
		from = seen[lines_shown % window];
	std::int64_t quiet = now - heard;
	char s[256];
	std::size_t n = progress_line(s, meter_elapsed(now), got - from.got, now - from.at, quiet >= 2000 || gone ? quiet : 0, gone);
	if (!meter_show(s, n, last, stop) && !stop())
		status = 1;
}

void last_progress()
{
	if (progress)
		show_progress(now_ms(), true, ending);
}

// --progress: the status line, if one is due.
void tick(std::int64_t now)
{
	if (now >= meter_due())
		show_progress(now, false, signal_pending);
}

// When --idle ends the run, the input staying quiet.
std::int64_t quiet_end()
{
	return idle_after ? heard + idle_after * std::int64_t{1000} : never;
}

// How long a wait for input may last before the run has something to do:
// end for --idle, or show --progress.
int wait_ms()
{
	int ms = -1;
	if (timed) {
		std::int64_t until = quiet_end();
		if (progress && meter_due() < until)
			until = meter_due();
		ms = ms_until(until);
	}
	if (log_behind() && (ms < 0 || ms > 100))
		ms = 100;  // a log that fell behind is tried again now and then
	return ms;
}

// The wait ran out: the line has been quiet for --idle, which ends the run
// as the end of input does, or a line of --progress is due.
void quiet()
{
	std::int64_t now = now_ms();
	if (now >= quiet_end())
		quit();
	if (progress)
		tick(now);
}

// One wait for input of at most ms (-1: no bound of its own), and no
// longer than the run's own deadlines: the signals are taken before it,
// and --idle and --progress served when it runs out. The bytes that came, 0
// or -1 as rd_more says.
int wait_input(int ms)
{
	if (signal_pending())
		take_signals();
	int w = wait_ms();
	if (ms < 0 || (w >= 0 && w < ms))
		ms = w;
	int n = rd_more(ms, signal_pending);
	if (n == 0 && timed)
		quiet();
	return n;
}

// Bytes came: the line is not quiet, and a status line may be due.
void came()
{
	if (timed) {
		heard = now_ms();
		if (progress)
			tick(heard);
	}
}

// What came so far is in the file and the log before we wait for more.
void catch_up()
{
	if (outfile >= 0)
		out_write();
	log_push();
}

// --reconnect: the line went away. What was accepted is kept, and the run
// waits for the line's name to open again, trying about every quarter
// second; signals, the time limit, --idle and --progress go on as ever.
// When it is back, the capture goes on into the same file.
void away()
{
	catch_up();
	note(in_name, "line gone, waiting for it to come back", ending);
	rd_drop(mark != 0);
	gone = true;
	for (;;) {
		if (signal_pending())
			take_signals();
		int err = rd_reopen(speed);
		if (err == 0)
			break;
		if (!tty_not_yet(err)) {
			gone = false;
			warn(in_name, tty_why(err));
			quit();
		}
		await(-1, 0, signal_pending, 250);
		if (timed)
			quiet();
	}
	gone = false;
	reconnects++;
	note(in_name, "line back", ending);
}

// With the file failed and the log gone there is nothing left to serve;
// with --each, the next file may be.
bool served()
{
	return out_lost() && !verbose && !each;
}

// --speed auto: the rates tried, 115200 first, then the other common ones
// from high to low (a high one is tried in a moment), then the rest, each
// standard rate once.
constexpr const char *probe_rates[] = {"115200", "230400", "460800", "921600", "57600", "38400", "19200", "9600",
	"4800", "2400", "1200", "500000", "576000", "1000000", "1152000", "1500000", "2000000", "3000000", "4000000",
	"600", "300"};

// How long to listen at bps: enough for three of the longest frames, so that
// two whole ones follow each other in what comes.
std::int64_t window_ms(unsigned long bps)
{
	return static_cast<std::int64_t>(3 * (pk_lenoff + pk_maxlen) * 10 * 1000 / bps) + 50;
}

// Try the rates in turn, again and again, until two frames in a row have
// check bytes one apart: at a wrong rate a UART hands over garbage in
// which a frame may pass by chance, two in sequence do not. Nothing read
// before the lock counts; from the first of the two on, it is the input.
void probe()
{
	probing = true;
	for (;;) {
		int refused = 0;
		bool tried = false;
		for (const char *r : probe_rates) {
			speed_t sp = tty_speed(r);
			if (!sp)
				continue;
			// Not every adapter makes every rate: one it refuses is passed by.
			int err = rd_try_speed(sp);
			if (err == tty_no_speed || err == EINVAL) {
				refused = err;
				continue;
			}
			if (err) {
				warn(in_name, tty_why(err));
				quit();
			}
			tried = true;
			std::int64_t until = now_ms() + window_ms(std::strtoul(r, nullptr, 10));
			for (;;) {
				int n = wait_input(ms_until(until));
				if (n < 0) {
					if (errno)
						warn(in_name, rd_why(errno));
					quit();
				}
				if (n > 0)
					came();
				std::int32_t k;
				const unsigned char *g = rd_gathered(k);
				std::int32_t at = n > 0 ? pk_locks(g, k) : -1;
				if (at >= 0) {
					rd_locked(at);
					speed = sp;
					probing = false;
					note(in_name, std::string(r) + " baud", ending);
					return;
				}
				if (now_ms() >= until)
					break;
			}
		}
		if (!tried) {
			warn(in_name, tty_why(refused));
			quit();
		}
	}
}

// With a fixed speed on a line, a whole window of bytes with no frame whose
// type and length check is said once: the speed may be wrong. Called as a
// block comes in, it counts only the bytes before it, which the framing has
// seen.
void speed_check()
{
	static std::uint64_t packets, from;
	static bool said;
	if (said || !speed || !rd_is_line())
		return;
	std::uint64_t framed = rd_pos();  // the bytes before the block just read
	if (tally.packets != packets) {
		packets = tally.packets;
		from = framed;
	} else if (framed - from >= 4096) {
		said = true;
		std::string msg = "no packet in " + std::to_string(framed - from) + " bytes at " +
			std::to_string(tty_bps(0)) + " baud: wrong speed?";
		note(in_name, msg, ending);
	}
}

}  // namespace

// The line goes raw, at its speed, once the output file is open: a run that
// cannot open it leaves the line as it was. With --speed auto, its speed is
// found first.
void start_line()
{
	timed = idle_after || progress;
	if (timed)
		heard = now_ms();
	if (int err = rd_line(speed)) {
		warn(in_name, tty_why(err));
		quit();
	}
	if (speed_auto)
		probe();
}

// Every ending signal is caught, and SIGUSR1, which asks for the figures,
// as it does of dd. No SA_RESTART: a signal has to break a write or an open
// that waits. The time limit's own signal is caught even if it was ignored.
// A file-size limit makes a write fail, not the process die.
void start_run()
{
	grace = grace_seconds();
	std::signal(SIGXFSZ, SIG_IGN);
	struct sigaction sa = {};
	sa.sa_sigaction = handler;
	sa.sa_flags = SA_SIGINFO;
	catch_signals(sa, SIGALRM);
	catch_faults();
	alarm(limit);  // 0 cancels one the parent left armed
	if (progress)
		meter_start();
}


// Serve whatever a read returns: bytes are handed on as they arrive, not
// when a whole block has come. Before we wait, what came so far goes out;
// then, with nothing left to serve, the run is over.
void rd_fill()
{
	if (signal_pending())
		take_signals();
	if (served())
		quit();
	int n = rd_more(0, nullptr);
	if (n == 0) {
		catch_up();
		if (served())
			quit();
		while ((n = wait_input(-1)) == 0)
			log_push();
	}
	if (n > 0) {
		came();
		speed_check();
		return;
	}
	if (reconnect && (errno == EIO || errno == ENODEV || errno == ENXIO)) {
		away();
		return rd_fill();
	}
	if (errno)
		warn(in_name, rd_why(errno));
	quit();
}

void take_signals()
{
	if (usr1) {
		usr1 = 0;
		report(false);
	}
	if (ending())
		end_by_signal();
}

void once_done()
{
	quit();
}

void before_log()
{
	static const bool shared = isatty(1);  // the log on the terminal of the status line
	if (progress && shared)
		meter_clear(signal_pending);
}

// Whatever was accepted reaches the file and the log, and then the run ends
// by the first signal.
void end_by_signal()
{
	saving = 1;
	alarm(grace);
	if (probing)
		note(in_name, "no speed found", ending);
	out_close(false);
	log_write();
	out_tell();
	last_progress();
	if (timed_out) {
		char s[256];
		tell(s, limit_line(s), nullptr);
	}
	if (stats || usr1)
		report(true);
	die_now();
}

// 1 for an error; with --once or --each, 3 for a capture that is not whole.
void quit()
{
	if (caught)
		end_by_signal();
	closing = true;
	if (probing)
		note(in_name, "no speed found", ending);
	probing = false;
	out_close(false);
	log_write();
	out_tell();
	out_leftovers();
	if (caught)  // it came while we closed
		end_by_signal();
	if (int err = tty_restore(); err && err != EIO)
		warn(in_name, err);
	last_progress();
	if (stats || usr1)  // the last summary answers a SIGUSR1 still pending
		report(true);
	std::exit(status ? status : (once || each) && !out_whole() ? 3 : 0);
}
