// Serial lines on standard input and output, played by pseudo-terminals
// left in the kernel's default settings: framepack sends on one, framecap
// receives on the other, with no stty by anyone, and both lines are as they
// were after.
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace t;

namespace {

constexpr int D = 0x20;

class serial : public testing::TestWithParam<int> {};

TEST_P(serial, round_trip_is_exact_and_lines_are_restored)
{
	tmpdir dir;
	bytes content = all_values(20000);
	spew(dir / "in", content);
	null_modem cable;
	termios a0 = settings(cable.a.slave), b0 = settings(cable.b.slave);

	proc cap = start({framecap, "--once", "-v", "copy"}, dir.path, cable.b.slave);
	ASSERT_TRUE(raw_soon(cable.b.slave));
	proc pack = start({framepack, "-s", std::to_string(GetParam()), dir / "in"}, ".", -1, cable.a.slave);
	result c;
	std::thread reader([&] { c = finish(cap, "", 60); });  // ends by itself at the TRAILER
	result p = finish(pack);
	reader.join();

	EXPECT_EQ(p.code, 0) << p.err;
	EXPECT_EQ(p.err, "");
	EXPECT_FALSE(c.hung);
	EXPECT_EQ(c.code, 0) << c.err;
	EXPECT_EQ(c.err, "");
	EXPECT_EQ(c.out.find("OUT OF SEQUENCE"), std::string::npos);
	EXPECT_EQ(slurp(dir / "copy"), content);
	expect_same(settings(cable.a.slave), a0);
	expect_same(settings(cable.b.slave), b0);
}

INSTANTIATE_TEST_SUITE_P(sizes, serial, testing::Values(1, 16, 767));

// However framecap's run ends, the line it read is put back. The stream
// misses a packet, so --once finds the file incomplete.
struct ending_case {
	const char *name;
	std::vector<std::string> args;
	int sig;   // sent once the packets are in, or 0
	int code;  // exit status, or -1 for death by signal
	int by;    // the signal it dies of
	std::string err;
	bool fault = false;  // a fault's signal: the capture is not saved
};

const ending_case endings[] = {
	{"sigterm", {framecap, "-v", "out"}, SIGTERM, -1, SIGTERM, ""},
	{"sighup", {framecap, "-v", "out"}, SIGHUP, -1, SIGHUP, ""},
	{"sigquit", {framecap, "-v", "--stats", "out"}, SIGQUIT, -1, SIGQUIT, summary(3, 2, 100, 1, 0, true)},
	{"sigusr2", {framecap, "-v", "out"}, SIGUSR2, -1, SIGUSR2, ""},
	// Room for the set-up, the pty and four log reads before the limit.
	{"time_limit", {framecap, "--limit", "3", "-v", "out"}, 0, -1, SIGALRM,
		"framecap: time limit of 3 seconds reached\n"},
	{"output_error", {framecap, "/dev/full"}, 0, 1, 0, "framecap: /dev/full: No space left on device\n"},
	{"once_incomplete", {framecap, "-v", "--once", "out"}, 0, 3, 0, "framecap: out: incomplete, out of sequence\n"},
	// The faults of a broken program, here sent by kill: the line first.
	{"sigsegv", {framecap, "-v", "out"}, SIGSEGV, -1, SIGSEGV, "", true},
	{"sigbus", {framecap, "-v", "out"}, SIGBUS, -1, SIGBUS, "", true},
	{"sigfpe", {framecap, "-v", "out"}, SIGFPE, -1, SIGFPE, "", true},
	{"sigill", {framecap, "-v", "out"}, SIGILL, -1, SIGILL, "", true},
	{"sigsys", {framecap, "-v", "out"}, SIGSYS, -1, SIGSYS, "", true},
	{"sigtrap", {framecap, "-v", "out"}, SIGTRAP, -1, SIGTRAP, "", true},
};

void PrintTo(const ending_case &c, std::ostream *os)
{
	*os << c.name;
}

class line_put_back : public testing::TestWithParam<ending_case> {};

TEST_P(line_put_back, however_the_run_ends)
{
	const ending_case &c = GetParam();
	tmpdir dir;
	pty port;
	termios before = settings(port.slave);
	proc p = start(c.args, dir.path, port.slave);
	ASSERT_TRUE(raw_soon(port.slave));
	bytes payloads;
	put(port.master, datas(1, 1, 50, &payloads) + datas(1, 3, 50, &payloads) + pkt(0x01, "", 4));
	if (std::find(c.args.begin(), c.args.end(), "-v") != c.args.end()) {
		for (std::string want : {logline("DATA", 50, 1), logline("DATA", 50, 3), oos(2, 3), logline("TRAILER", 0, 4)})
			EXPECT_EQ(line(p), want);
	}
	if (c.sig)
		kill(p.pid, c.sig);
	result r = finish(p, "", 20);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, c.code);
	EXPECT_EQ(r.sig, c.by);
	EXPECT_EQ(r.err, c.err);
	expect_same(settings(port.slave), before);
	if (c.code != 1 && !c.fault) {
		EXPECT_EQ(slurp(dir / "out"), payloads);
	}
}

INSTANTIATE_TEST_SUITE_P(serial, line_put_back, testing::ValuesIn(endings),
	[](const testing::TestParamInfo<ending_case> &i) { return std::string(i.param.name); });

// A line that will not go raw, or not at the speed asked for, is an error,
// said before anything is read, and the line is left as it was.
TEST(serial, line_that_refuses_raw_mode)
{
	struct {
		const char *fault;
		std::vector<std::string> args;
		std::string why;
	} cases[] = {
		{"tcfail", {}, "Invalid argument"},
		{"tchup", {}, "line hung up"},
		{"tcdeaf", {}, "the terminal did not take raw mode"},
		{"tcpart", {}, "the terminal did not take raw mode"},
		{"maxbaud=115200", {"--speed", "460800"}, "the line does not go at that speed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fault);
		tmpdir dir;
		pty port;
		termios before = settings(port.slave);
		std::vector<std::string> args = {framecap, "-v"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		args.push_back("out");
		proc p = start(with_faults(c.fault, args), dir.path, port.slave);
		result r = finish(p, "", 10);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, "framecap: standard input: " + c.why + "\n");
		expect_same(settings(port.slave), before);
	}
}

// Bytes that a line in its default settings would eat, change or act on:
// signal characters, end of file, CR, flow control, erase and kill.
TEST(serial, line_discipline_changes_nothing)
{
	tmpdir dir;
	pty port;
	proc p = start({framecap, "-v", "out"}, dir.path, port.slave);
	ASSERT_TRUE(raw_soon(port.slave));
	bytes payload = raw({0x03, 0x04, 0x0D, 0x0A, 0x11, 0x13, 0x7F, 0x15, 0x1C, 0x1A, 0x17, 0x12, 0x16, 0xFF});
	put(port.master, pkt(D, payload, 1) + pkt(D, rep(0x304 - 5, 0x0D), 2));
	EXPECT_EQ(line(p), logline("DATA", payload.size(), 1));
	EXPECT_EQ(line(p), logline("DATA", 0x304 - 5, 2));
	kill(p.pid, SIGTERM);
	result r = finish(p, "", 20);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(slurp(dir / "out"), payload + rep(0x304 - 5, 0x0D));
	// Nothing was echoed back to the sender.
	fcntl(port.master, F_SETFL, O_NONBLOCK);
	char c;
	EXPECT_LT(read(port.master, &c, 1), 0);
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
				(w.once ? "framecap: out: incomplete, no TRAILER\n" : ""));
		EXPECT_EQ(slurp(dir / "out"), payloads);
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

// framecap on the user's own terminal leaves it alone, and warns once if
// its line mode may change the bytes, echo or not.
TEST(serial, own_terminal_is_left_alone)
{
	if (emulated())
		GTEST_SKIP() << "tcgetsid() under qemu-user does not tell whose terminal it is";
	enum mode { cooked, no_echo, raw_mode };
	for (mode m : {cooked, no_echo, raw_mode}) {
		SCOPED_TRACE(m == cooked ? "line mode" : m == no_echo ? "line mode, -echo" : "raw");
		bool lines = m != raw_mode;
		tmpdir dir;
		pty port;
		if (m == raw_mode) {
			ASSERT_TRUE(make_raw(port.slave));
		}
		if (m == no_echo) {
			termios t = settings(port.slave);
			t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
			ASSERT_EQ(tcsetattr(port.slave, TCSANOW, &t), 0);
		}
		termios before = settings(port.slave);
		proc p = start_on_tty({framecap, "-v", "out"}, port, 0, dir.path);
		put(port.master, pkt(D, "typed", 1) + (lines ? "\n\x04" : ""));
		std::string log;
		if (!lines) {
			log = line(p);
			kill(p.pid, SIGTERM);
		}
		result r = finish(p, "", 20);
		EXPECT_FALSE(r.hung);
		if (lines) {
			EXPECT_EQ(r.code, 0);
			EXPECT_EQ(r.err,
				"framecap: standard input is a terminal in line mode; bytes may be changed "
				"(try stty raw -echo)\n");
		} else {
			EXPECT_EQ(r.sig, SIGTERM);
			EXPECT_EQ(r.err, "");
		}
		EXPECT_EQ(log + r.out, logline("DATA", 5, 1));
		EXPECT_EQ(slurp(dir / "out"), "typed");
		expect_same(settings(port.slave), before);
	}
}

// framepack will not write a stream onto the user's screen.
TEST(serial, framepack_refuses_own_terminal)
{
	if (emulated())
		GTEST_SKIP() << "tcgetsid() under qemu-user does not tell whose terminal it is";
	pty port;
	termios before = settings(port.slave);
	proc p = start_on_tty({framepack}, port, 1, ".");
	result r = finish(p, "data");
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framepack: standard output is your terminal; redirect it to a file, a pipe or a serial line\n");
	fcntl(port.master, F_SETFL, O_NONBLOCK);
	char c;
	EXPECT_LT(read(port.master, &c, 1), 0) << "nothing reaches the terminal";
	expect_same(settings(port.slave), before);
}

// A signal while framepack waits on a line that does not drain: the line is
// put back before the signal ends it.
TEST(serial, framepack_put_back_on_signal)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(1 << 20, 9));  // far more than the line holds
	pty port;
	termios before = settings(port.slave);
	proc p = start({framepack, dir / "in"}, ".", -1, port.slave);
	ASSERT_TRUE(soon_off(port.slave, &termios::c_oflag, OPOST));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));
	kill(p.pid, SIGTERM);
	result r = finish(p, "", 20);
	EXPECT_EQ(r.sig, SIGTERM);
	expect_same(settings(port.slave), before);
}

// An output file that cannot be opened ends the run before the line is
// touched: its settings are as they were.
TEST(serial, unopenable_output_leaves_the_line_alone)
{
	tmpdir dir;
	pty port;
	termios before = settings(port.slave);
	proc p = start({framecap, "-p", "missing", "out"}, dir.path, port.slave);
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: missing/out: No such file or directory\n");
	expect_same(settings(port.slave), before);
}

// What the far end sends while framepack sends is neither echoed into the
// stream nor taken for flow control: a 0x13 (XOFF) does not stop the line.
// framecap starts reading late, so framepack is held up mid-transfer when
// the far end speaks.
TEST(serial, far_end_chatter_neither_echoes_nor_stops_framepack)
{
	tmpdir dir;
	bytes content = all_values(300000);
	spew(dir / "in", content);
	null_modem cable;
	ASSERT_TRUE(make_raw(cable.b.slave));
	proc pack = start({framepack, "-s", "100", dir / "in"}, ".", -1, cable.a.slave);
	ASSERT_TRUE(blocked_in(pack.pid, {SYS_write, SYS_ppoll}));
	// From framecap's side of the cable, toward framepack's line.
	put(cable.b.slave, raw({0x13, 'e', 'c', 'h', 'o', 0x0D, 0x0A, 0xF0, 0x20}));
	proc cap = start({framecap, "--once", "-v", "copy"}, dir.path, cable.b.slave);
	result c;
	std::thread reader([&] { c = finish(cap, "", 60); });
	result p = finish(pack, "", 30);
	reader.join();
	EXPECT_FALSE(p.hung);
	EXPECT_EQ(p.code, 0) << p.err;
	EXPECT_FALSE(c.hung);
	EXPECT_EQ(c.code, 0) << c.err;
	EXPECT_EQ(c.out.find("OUT OF SEQUENCE"), std::string::npos);
	EXPECT_EQ(slurp(dir / "copy"), content);
}

// A line that never drains (held up by flow control) cannot hold framepack
// for good: after the grace period it gives up, says so, and puts the line
// back.
TEST(serial, framepack_gives_up_on_a_line_that_does_not_drain)
{
	pty port;
	termios before = settings(port.slave);
	proc p = start(quick_grace(with_faults("outq=100", {framepack})), ".", -1, port.slave);
	result r = finish(p, "data", 20);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err,
		"faults: output queue thrown away\n"
		"framepack: standard output: nothing went out on the line for 1 second\n");
	expect_same(settings(port.slave), before);
}

// A queue that empties slowly, or by fits and starts with pauses shorter
// than the grace period, is a line that moves: framepack waits for it.
TEST(serial, framepack_waits_for_a_line_that_drains_slowly)
{
	for (const char *queue : {"outq=300/50/300", "outq=300/150/700"}) {
		SCOPED_TRACE(queue);
		pty port;
		proc p = start(quick_grace(with_faults(queue, {framepack})), ".", -1, port.slave);
		result r = finish(p, "data", 20);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");
	}
}

// SIGUSR1 while framepack waits for the line to drain at the end is
// answered then, not lost.
TEST(serial, framepack_answers_usr1_while_the_line_drains)
{
	pty port;
	proc p = start(quick_grace(with_faults("outq=300/50/300", {framepack})), ".", -1, port.slave);
	put(p.in, "data");
	close(p.in);
	p.in = -1;
	usleep(500000);  // the queue takes nearly two seconds to empty
	kill(p.pid, SIGUSR1);
	ASSERT_TRUE(delivered(p.pid, SIGUSR1));
	result r = finish(p, "", 20);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err.rfind("framepack: 4 bytes sent, ", 0), 0u) << r.err;
}

// On a slow line the stream goes out in pieces of about a quarter of a
// second (240 bytes at 9600 baud, and the packet that crosses that), so
// that SIGUSR1 and the status line are answered in time.
TEST(serial, framepack_writes_a_slow_line_in_small_pieces)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(2000, 6));
	pty port;
	proc p = start(with_faults("wsizes", {framepack, "-s", "100", "--line", port.name, "--speed", "9600", dir / "in"}),
		dir.path);
	result r = finish(p, "", 20);
	EXPECT_EQ(r.code, 0);
	std::vector<std::string> v = lines_of(r.err);
	ASSERT_GE(v.size(), 5u) << r.err;
	for (std::size_t i = 0; i < v.size(); i++) {
		ASSERT_EQ(v[i].rfind("faults: write ", 0), 0u) << v[i];
		std::size_t n = std::stoul(v[i].substr(14));
		EXPECT_LE(n, 240u + 105) << v[i];
		if (i + 1 < v.size()) {
			EXPECT_GE(n, 240u) << v[i];
		}
	}
}

// Nor can a line or a pipe that takes nothing in the middle of a file: each
// write is bounded like the drain.
TEST(serial, framepack_gives_up_on_an_output_that_takes_nothing)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(1 << 20, 3));  // far more than either holds
	for (bool line : {true, false}) {
		SCOPED_TRACE(line ? "line" : "pipe");
		pty port;
		int fds[2];
		ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
		proc p = start(quick_grace({framepack, dir / "in"}), ".", -1, line ? port.slave : fds[1]);
		close(fds[1]);
		result r = finish(p, "", 20);
		close(fds[0]);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, line ? "framepack: standard output: nothing went out on the line for 1 second\n"
				      : "framepack: standard output: nothing was read for 1 second\n");
	}
}

// One program a line, however it was handed over. Two programs started on
// one descriptor (exec 3<>/dev/ttyUSB0; framepack f >&3 & framecap g <&3)
// share its open file description: a lock on that would let both in.
TEST(serial, one_program_a_line_on_a_shared_descriptor)
{
	tmpdir dir;
	spew(dir / "in", "data");
	pty port;
	int shared = open_fd(port.name, O_RDWR | O_NOCTTY);
	proc cap = start({framecap, "out"}, dir.path, shared);
	ASSERT_TRUE(raw_soon(port.slave));
	proc pack = start({framepack, dir / "in"}, ".", -1, shared);
	result r = finish(pack, "", 10);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framepack: standard output: in use by another program\n");
	kill(cap.pid, SIGTERM);
	EXPECT_EQ(finish(cap, "", 10).sig, SIGTERM);
	close(shared);
}

// A lock the caller holds on the description it hands us lets us in, and
// is still the caller's when we are done.
TEST(serial, lock_of_the_caller_stays_the_callers)
{
	tmpdir dir;
	pty port;
	int mine = open_fd(port.name, O_RDWR | O_NOCTTY);
	ASSERT_EQ(flock(mine, LOCK_EX | LOCK_NB), 0);
	proc cap = start({framecap, "--idle", "1", "out"}, dir.path, mine);
	result r = finish(cap, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	int other = open_fd(port.name, O_RDWR | O_NOCTTY);
	EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the caller's lock was let go";
	close(other);
	close(mine);
}

}  // namespace
