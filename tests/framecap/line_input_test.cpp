// Reading a serial line: a batch of files, a line that goes quiet (--idle,
// or in the middle of a frame), one that hangs up, and a log reader that
// cannot keep up with it.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace t;

namespace {

// A batch over a serial line: three framepack runs back to back, one
// framecap --each at the far end, three files, all whole.
TEST(line, batch_of_files_with_each)
{
	tmpdir dir;
	null_modem cable;
	std::vector<bytes> contents = {all_values(30000), random_bytes(5000, 8), random_bytes(12345, 9)};
	proc cap = start({framecap, "--line", cable.b.name, "--each", "--stats", "--idle", "2", "got"}, dir.path);
	ASSERT_TRUE(raw_soon(cable.b.slave));
	for (std::size_t k = 0; k < contents.size(); k++) {
		std::string in = dir / ("in" + std::to_string(k));
		spew(in, contents[k]);
		result p = run({framepack, "--line", cable.a.name, in}, "");
		EXPECT_EQ(p.code, 0) << p.err;
	}
	result c = finish_open(cap, "", 20);
	EXPECT_FALSE(c.hung);
	EXPECT_EQ(c.code, 0) << c.err;
	for (std::size_t k = 0; k < contents.size(); k++) {
		std::string name = "got." + std::to_string(k + 1);
		EXPECT_EQ(slurp(dir / name), contents[k]) << name;
		EXPECT_NE(c.err.find("framecap: " + name + ": " + std::to_string(contents[k].size()) + " bytes, verified\n"),
			std::string::npos)
			<< c.err;
	}
	EXPECT_FALSE(exists(dir / "got.4"));
}

// --idle: a line quiet for that long ends the run as the end of input does,
// with the capture saved and the line put back.
TEST(line, idle_ends_a_quiet_capture)
{
	struct idle_case {
		bool once;
		bytes in;
		int code;
		const char *err;
	};
	for (const idle_case &c : {idle_case{false, pkt(D, "saved", 1), 0, ""},
		     idle_case{true, pkt(D, "saved", 1), 3, "framecap: out: incomplete, no TRAILER; kept as out.part\n"},
		     idle_case{true, pkt(D, "saved", 1) + pkt(T, "", 2) + "x", 0, ""}}) {
		tmpdir dir;
		pty port;
		termios before = settings(port.slave);
		std::vector<std::string> args = {framecap, "--idle", "1", "--line", port.name, "out"};
		if (c.once)
			args.insert(args.begin() + 1, "--once");
		proc p = start(args, dir.path);
		ASSERT_TRUE(raw_soon(port.slave));
		put(port.master, c.in);
		result r = finish_open(p, "", 10);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(slurp(dir / (c.code ? "out.part" : "out")), "saved");
		expect_same(settings(port.slave), before);
	}
}

// Another program reading the line (one that takes no lock: a forgotten
// cat) may take the bytes that a poll has just seen: the read that follows
// must not wait for more, or --idle would never end the run.
TEST(line, idle_ends_though_another_reader_took_the_bytes)
{
	tmpdir dir;
	pty port;
	proc p = start(with_faults("ghost=3", {framecap, "--idle", "1", "--line", port.name, "out"}), dir.path);
	result r = finish_open(p, "", 10);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 0) << r.err;
}

// Bytes that keep coming hold --idle off: it counts from the last of them.
TEST(line, idle_counts_from_the_last_byte)
{
	tmpdir dir;
	proc p = start({framecap, "--idle", "1", "-v", "out"}, dir.path);
	bytes payloads;
	for (int i = 1; i <= 4; i++) {
		put(p.in, datas(1, i, 10, &payloads));
		EXPECT_EQ(line(p), logline("DATA", 10, i));
		usleep(400000);  // well inside the idle time, four times over
	}
	result r = finish_open(p, "", 10);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// Write all of s to fd within timeout seconds; false if it took no more.
bool put_within(int fd, const bytes &s, int timeout)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	std::size_t done = 0;
	for (int waits = 0; done < s.size() && waits < timeout * 10;) {
		ssize_t w = write(fd, s.data() + done, s.size() - done);
		if (w > 0) {
			done += static_cast<std::size_t>(w);
			waits = 0;
			continue;
		}
		pollfd f = {fd, POLLOUT, 0};
		if (poll(&f, 1, 100) == 0)
			waits++;
	}
	return done == s.size();
}

// SIGUSR1 until the summary is want; false after timeout seconds.
bool summary_comes(proc &p, const std::string &want, int timeout = 10)
{
	for (int i = 0; i < timeout * 50; i++) {
		kill(p.pid, SIGUSR1);
		if (err_line(p) == want)
			return true;
		usleep(20000);
	}
	return false;
}

// A sender that stops in the middle of a frame and, after a quiet, starts
// again: on a line the cut frame is dropped once the line has been quiet
// for longer than a frame takes, and takes nothing of what comes next.
TEST(line, a_frame_cut_by_a_quiet_line_is_dropped)
{
	tmpdir dir;
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "115200", "-v", "--once", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	put(port.master, pkt(H, "", 0) + pkt(D, "old", 1) + pkt(D, "cut off", 2).substr(0, 6));
	ASSERT_TRUE(summary_comes(p, summary(2, 1, 3, 0, 6, false))) << "the cut frame is not dropped";
	put(port.master, pkt(H, "", 0) + pkt(D, "new", 1) + pkt(T, "", 2) + raw({0}));
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), "new");
	EXPECT_EQ(r.out, logline("HEADER", 0, 0) + logline("DATA", 3, 1) + logline("HEADER", 0, 0) +
			logline("DATA", 3, 1) + logline("TRAILER", 0, 2));
}

// A line used at the speed it has, which may not be the same when it comes
// back: the quiet that drops a cut frame is worked out from the speed it
// has now. At 300 baud before (a frame may take 26 s) and the pty's own
// after, a frame cut then is dropped after half a second, not 26.
TEST(line, the_quiet_follows_the_speed_the_line_comes_back_with)
{
	tmpdir dir;
	adapter usb(dir / "ttyUSB");
	termios slow = settings(usb.port->slave);
	cfsetspeed(&slow, B300);
	ASSERT_EQ(tcsetattr(usb.port->slave, TCSANOW, &slow), 0);
	proc p = start({framecap, "--line", usb.name, "--reconnect", "--once", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(usb.port->slave));
	usb.unplug();
	EXPECT_NE(said(p, "line gone"), "");
	usb.plug();
	EXPECT_NE(said(p, "line back"), "");
	termios now = settings(usb.port->slave);
	ASSERT_NE(cfgetispeed(&now), B300);
	put(usb.port->master, pkt(H, "", 0) + pkt(D, "old", 1) + pkt(D, "cut off", 2).substr(0, 6));
	std::string want = summary(2, 1, 3, 0, 6, false);
	want.insert(want.size() - 1, ", 1 reconnect");
	ASSERT_TRUE(summary_comes(p, want)) << "the cut frame is not dropped";
	kill(p.pid, SIGTERM);
	finish(p, "", 10);
}

// The quiet it takes grows with the time a frame takes: at 300 baud the
// longest frame takes 26 seconds, and a frame that comes in two pieces
// with a wait between them is one frame.
TEST(line, a_slow_line_waits_for_the_rest_of_a_frame)
{
	tmpdir dir;
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "300", "-v", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	bytes d = pkt(D, "in two", 1);
	put(port.master, d.substr(0, 6));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));
	put(port.master, d.substr(6));
	EXPECT_EQ(line(p), logline("DATA", 6, 1));
	kill(p.pid, SIGTERM);
	result r = finish(p, "", 10);
	EXPECT_EQ(slurp(dir / "out"), "in two");
}

// Input that is no line may pause anywhere (a relay, a slow pipe): a frame
// waits for its rest however long it takes.
TEST(line, a_pipe_that_pauses_in_a_frame_keeps_it)
{
	tmpdir dir;
	proc p = start({framecap, "--progress", "-v", "out"}, dir.path);
	bytes d = pkt(D, "in two", 1);
	put(p.in, d.substr(0, 6));
	EXPECT_NE(said(p, "quiet 0:02"), "");
	result r = finish(p, d.substr(6), 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, logline("DATA", 6, 1));
	EXPECT_EQ(slurp(dir / "out"), "in two");
}

// A log reader that stalls (framecap -v | less, the reader paging) cannot
// stop the capture of a line, which would lose what the far end sends: the
// log falls behind within a bounded buffer, and what does not fit is
// dropped and counted. The file has everything.
TEST(line, stalled_log_reader_does_not_stop_the_capture)
{
	struct stall_case {
		int packets;
		bool drops;  // more log than the buffer holds
	};
	for (stall_case c : {stall_case{8000, false}, stall_case{60000, true}}) {
		SCOPED_TRACE(c.packets);
		tmpdir dir;
		pty port;
		proc p = start({framecap, "-v", "--line", port.name, "out"}, dir.path);
		ASSERT_TRUE(raw_soon(port.slave));
		bytes payloads, in;
		for (int i = 0; i < c.packets; i++)
			in += datas(1, (i + 1) & 0xFF, 5, &payloads);
		EXPECT_TRUE(put_within(port.master, in, 20));  // nobody reads the log meanwhile
		EXPECT_TRUE(holds(dir / "out", payloads, 20));
		close(port.master);
		port.master = -1;
		result r = finish(p, "", 20);
		EXPECT_EQ(r.code, 1);
		std::size_t logged = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
		if (c.drops) {
			EXPECT_LT(logged, static_cast<std::size_t>(c.packets));
			EXPECT_NE(r.err.find("framecap: standard output: " + std::to_string(c.packets - logged) +
					     " log lines dropped while it was not read\n"),
				std::string::npos)
				<< r.err;
		} else {
			EXPECT_EQ(logged, static_cast<std::size_t>(c.packets));
		}
		EXPECT_NE(r.err.find("line hung up"), std::string::npos) << r.err;
		EXPECT_EQ(slurp(dir / "out"), payloads);
	}
}

// The far end goes away while framecap waits: the read error is reported,
// and what came before it is kept, however the line was opened (without
// waiting, O_NONBLOCK, too), and with --once as well: an error outranks an
// incomplete file.
TEST(serial, line_gone_is_a_read_error)
{
	struct way {
		bool nonblocking, once;
	};
	for (way w : {way{false, false}, way{true, false}, way{true, true}}) {
		SCOPED_TRACE(std::string(w.nonblocking ? "O_NONBLOCK" : "blocking") + (w.once ? ", --once" : ""));
		tmpdir dir;
		pty port;
		int fd = w.nonblocking ? open_fd(port.name, O_RDWR | O_NOCTTY | O_NONBLOCK) : port.slave;
		std::vector<std::string> args = {framecap, "-v", "out"};
		if (w.once)
			args.insert(args.begin() + 1, "--once");
		proc p = start(args, dir.path, fd);
		if (w.nonblocking)
			close(fd);
		ASSERT_TRUE(raw_soon(port.slave));
		close(port.slave);
		port.slave = -1;
		bytes payloads;
		put(port.master, datas(3, 1, 100, &payloads));
		for (int i = 1; i <= 3; i++)
			EXPECT_EQ(line(p), logline("DATA", 100, i));
		ASSERT_TRUE(blocked_in(p.pid, {SYS_read, SYS_ppoll}));
		close(port.master);
		port.master = -1;
		result r = finish(p, "", 20);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, std::string("framecap: standard input: line hung up\n") +
				(w.once ? "framecap: out: incomplete, no TRAILER; kept as out.part\n" : ""));
		EXPECT_EQ(slurp(dir / (w.once ? "out.part" : "out")), payloads);
	}
}

// A serial line that goes away: the pseudo-terminal's master reads EIO once
// the other side is closed. What came before it is in the file.
TEST(serial, read_error_keeps_what_was_captured)
{
	tmpdir dir;
	pty port;
	ASSERT_TRUE(make_raw(port.slave));

	proc p = start({framecap, "-v", "out"}, dir.path, port.master);
	close(port.master);
	port.master = -1;
	bytes payloads;
	put(port.slave, datas(5, 1, 100, &payloads));
	EXPECT_EQ(line(p), logline("DATA", 100, 1));
	close(port.slave);
	port.slave = -1;
	result r = finish(p);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: standard input: line hung up\n");
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

}  // namespace
