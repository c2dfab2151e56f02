// run.cpp: see run.h.
#include "run.h"

#include <cerrno>

#include "actions.h"
#include "cli.h"
#include "due.h"
#include "exec.h"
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

namespace {

// SIGUSR1 is answered here, between blocks and before every wait; an
// ending signal ends the loop: true. A SIGUSR1 that comes with one is
// answered by the last summary.
bool take_signals()
{
	if (usr1 && !ending()) {
		usr1 = 0;
		report_summary(false);
		report_event(false);
	}
	if (child)
		exec_reap();
	return caught;
}

// What breaks a wait: a signal to take, or an --exec command that ended.
bool wake()
{
	return signal_pending() || child;
}

// --progress: the status line, if one is due.
void tick(std::int64_t now)
{
	if (opt.progress && now >= meter_due())
		progress_show(now, quiet_for(now), line_away(), false);
}

// What the last packet left to see to before the next: the output made
// ready for it and the packet acted on again, buffers near full written
// out, the verdict of a file that ended said after its log lines. False
// when a signal broke that off; owed keeps what is still to do.
bool settle(unsigned &owed)
{
	while (owed & act_wait) {
		if (!out_ready(pk.type, pk.pay, static_cast<std::size_t>(pk.length)))
			return false;
		owed = (owed & ~act_wait) | act();
	}
	if (!out_drain())
		return false;
	if (log_full() && !log_flush(false))
		return false;
	if (owed & act_told) {
		if (!log_flush(false) || !out_tell())
			return false;
	}
	owed &= act_done;
	return true;
}

// Before the run waits for input, what came so far is in the file and the
// log.
bool push()
{
	return out_push() && log_flush(false);
}

// With the file failed and the log gone there is nothing left to do; with
// --each, the next file may be.
bool nothing_left()
{
	return out_lost() && !log_alive() && !opt.each;
}

// The wait for input ran out, or came back empty: whatever is due now.
// False when that ends the run.
bool on_time()
{
	std::int64_t now = now_ms();
	if (now >= idle_end())
		return false;  // quiet for --idle: as the end of input
	if (now >= frame_end())
		frame_drop();  // the line's sender stopped in the middle of a frame
	tick(now);
	return line_on_time(now);
}

// Bytes came: the time they came is the time of their log lines.
bool heard()
{
	if (log_form() != form::text)
		log_clock();
	std::int64_t now = came();
	tick(now);
	if (!line_hunting())
		return line_check_speed();
	return line_heard();
}

// The capture, from the first byte to the end of input, --once's file, a
// signal, --idle or an error.
void capture()
{
	unsigned owed = 0;
	for (;;) {
		if (owed && !settle(owed)) {
			if (take_signals())
				return;
			continue;
		}
		if (owed & act_done)
			return;
		if (!line_hunting() && !line_away()) {
			if ((owed = act_block()))
				continue;
			if (log_full() && !log_flush(false)) {
				if (take_signals())
					return;
				continue;
			}
			if (nothing_left())
				return;
		}
		// What was read is handled before a signal is: the block is used up
		// first.
		if (wake() && take_signals())
			return;
		if (line_away()) {
			if (!log_flush(false))  // the line's news first
				continue;
			await(-1, 0, wake, ms_until(next_due(now_ms())));
			if (!on_time())
				return;
			continue;
		}
		// The block is used up: more, as soon as it comes, and what came so
		// far handed on before the run waits for it.
		rd r = rd_more(0, nullptr);
		if (r == rd::none) {
			// A hunt writes nothing to the file, but its news to the log.
			if (line_hunting() ? !log_flush(false) : !push() || nothing_left())
				continue;
			r = rd_more(ms_until(next_due(now_ms())), wake);
		}
		switch (r) {
		case rd::bytes:
			if (!heard())
				return;
			continue;
		case rd::none:
			if (!on_time())
				return;
			continue;
		case rd::end:
			return;
		case rd::gone:
			if (opt.reconnect) {
				if (push())
					line_gone();
				continue;
			}
			[[fallthrough]];
		case rd::failed:
			if (errno)
				warn(in_name, rd_why(errno));
			return;
		}
	}
}

}  // namespace

bool run()
{
	if (opt.progress)
		meter_start();
	if (!line_open())
		return false;
	if (log_alive() && line_ours())
		log_lag();  // a line is read on whatever the log's reader does
	// The output is opened before the first byte is read; opening a FIFO
	// waits for its reader, and signals may break the wait.
	for (start s; (s = out_start(opt.named ? opt.path : std::string())) != start::ready;) {
		if (s == start::refused)
			return false;
		if (take_signals())
			return true;
	}
	// The line goes raw once the output file is open: a run that cannot
	// open it leaves the line as it was.
	clock_start();
	if (line_start())
		capture();
	return true;
}
