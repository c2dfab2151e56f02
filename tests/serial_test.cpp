// Serial lines, played by pseudo-terminals left in the kernel's default
// settings: framepack sends on one, framecap receives on the other, with no
// stty by anyone, and both lines are as they were after.
#include "harness.h"

#include <algorithm>
#include <poll.h>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace t;

namespace {

constexpr int D = 0x20;

termios settings(int fd)
{
	termios t{};
	EXPECT_EQ(tcgetattr(fd, &t), 0) << strerror(errno);
	return t;
}

void expect_same(const termios &a, const termios &b)
{
	EXPECT_EQ(a.c_iflag, b.c_iflag);
	EXPECT_EQ(a.c_oflag, b.c_oflag);
	EXPECT_EQ(a.c_cflag, b.c_cflag);
	EXPECT_EQ(a.c_lflag, b.c_lflag);
	EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b));
	EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
	for (int i = 0; i < NCCS; i++)
		EXPECT_EQ(a.c_cc[i], b.c_cc[i]) << "c_cc[" << i << "]";
}

// Wait until the program has set the line up: bit is off in field.
bool soon_off(int fd, tcflag_t termios::*field, tcflag_t bit)
{
	for (int i = 0; i < 1000; i++) {
		if (!(settings(fd).*field & bit))
			return true;
		usleep(5000);
	}
	return false;
}

bool raw_soon(int fd)
{
	return soon_off(fd, &termios::c_lflag, ICANON);
}

// Two serial lines joined by a null-modem cable: whatever goes out on one
// comes in on the other, both ways.
struct null_modem {
	pty a, b;
	std::thread ab, ba;

	static void relay(int from, int to)
	{
		char buf[4096];
		for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;)
			for (ssize_t at = 0, w; at < n; at += w)
				if ((w = write(to, buf + at, static_cast<std::size_t>(n - at))) <= 0)
					return;
	}

	null_modem() : ab(relay, a.master, b.master), ba(relay, b.master, a.master) {}

	// The cable is pulled once both lines are closed at our end, and each
	// relay's read of its master fails.
	~null_modem()
	{
		close(a.slave);
		close(b.slave);
		a.slave = b.slave = -1;
		ab.join();
		ba.join();
	}
};

// Every byte value, many times over.
bytes all_values(std::size_t n)
{
	bytes s;
	for (std::size_t i = 0; i < n; i++)
		s += static_cast<char>(i * 7 % 256);
	return s;
}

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
};

const ending_case endings[] = {
	{"sigterm", {framecap, "-v", "out"}, SIGTERM, -1, SIGTERM, ""},
	{"sighup", {framecap, "-v", "out"}, SIGHUP, -1, SIGHUP, ""},
	{"sigquit", {framecap, "-v", "--stats", "out"}, SIGQUIT, -1, SIGQUIT, summary(3, 2, 100, 1, 0, true)},
	{"sigusr2", {framecap, "-v", "out"}, SIGUSR2, -1, SIGUSR2, ""},
	{"time_limit", {framecap, "--limit", "1", "-v", "out"}, 0, -1, SIGALRM,
		"framecap: time limit of 1 seconds reached\n"},
	{"output_error", {framecap, "/dev/full"}, 0, 1, 0, "framecap: /dev/full: No space left on device\n"},
	{"once_incomplete", {framecap, "-v", "--once", "out"}, 0, 3, 0, ""},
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
	if (c.code != 1) {
		EXPECT_EQ(slurp(dir / "out"), payloads);
	}
}

INSTANTIATE_TEST_SUITE_P(serial, line_put_back, testing::ValuesIn(endings),
	[](const testing::TestParamInfo<ending_case> &i) { return std::string(i.param.name); });

// A line that will not go raw is an error, said before anything is read,
// and the line is left as it was.
TEST(serial, line_that_refuses_raw_mode)
{
	for (const char *fault : {"tcfail", "tcdeaf", "tcpart"}) {
		SCOPED_TRACE(fault);
		tmpdir dir;
		pty port;
		termios before = settings(port.slave);
		proc p = start(with_faults(fault, {framecap, "-v", "out"}), dir.path, port.slave);
		result r = finish(p, "", 10);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, std::string("framecap: standard input: ") +
				(fault == std::string("tcfail") ? "Invalid argument" : "the terminal did not take raw mode") + "\n");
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
		EXPECT_EQ(r.err, "framecap: standard input: Input/output error\n");
		EXPECT_EQ(slurp(dir / "out"), payloads);
	}
}

// A serial line that goes away: the pseudo-terminal's master reads EIO once
// the other side is closed. What came before it is in the file.
TEST(serial, read_error_keeps_what_was_captured)
{
	tmpdir dir;
	pty port;
	termios tio = settings(port.slave);
	cfmakeraw(&tio);
	ASSERT_EQ(tcsetattr(port.slave, TCSANOW, &tio), 0);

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
	EXPECT_EQ(r.err, "framecap: standard input: Input/output error\n");
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// framecap on the user's own terminal leaves it alone, and warns once if
// its line mode may change the bytes.
TEST(serial, own_terminal_is_left_alone)
{
	for (bool cooked : {true, false}) {
		SCOPED_TRACE(cooked ? "line mode" : "raw");
		tmpdir dir;
		pty port;
		if (!cooked) {
			termios t = settings(port.slave);
			cfmakeraw(&t);
			ASSERT_EQ(tcsetattr(port.slave, TCSANOW, &t), 0);
		}
		termios before = settings(port.slave);
		proc p = start_on_tty({framecap, "-v", "out"}, port, 0, dir.path);
		put(port.master, pkt(D, "typed", 1) + (cooked ? "\n\x04" : ""));
		std::string log;
		if (!cooked) {
			log = line(p);
			kill(p.pid, SIGTERM);
		}
		result r = finish(p, "", 20);
		EXPECT_FALSE(r.hung);
		if (cooked) {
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
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));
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
	termios t = settings(cable.b.slave);
	cfmakeraw(&t);
	ASSERT_EQ(tcsetattr(cable.b.slave, TCSANOW, &t), 0);
	proc pack = start({framepack, "-s", "100", dir / "in"}, ".", -1, cable.a.slave);
	ASSERT_TRUE(blocked_in(pack.pid, {SYS_write}));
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
	EXPECT_EQ(r.err, "framepack: standard output: nothing went out on the line for 1 seconds\n");
	expect_same(settings(port.slave), before);
}

// --line: each program opens its line by name, with no stty before and no
// redirection; the speed asked for holds while the run is on, and both
// lines are as they were after. Opened by name, a line ignores the carrier
// for the run (CLOCAL).
TEST(line, round_trip_by_name_at_a_speed)
{
	tmpdir dir;
	bytes content = all_values(50000);
	spew(dir / "fw.bin", content);
	null_modem cable;
	termios a0 = settings(cable.a.slave), b0 = settings(cable.b.slave);
	ASSERT_NE(cfgetospeed(&b0), B115200);

	proc cap = start({framecap, "--line", cable.b.name, "--speed", "115200", "--once", "fw.bin"}, dir.path);
	ASSERT_TRUE(raw_soon(cable.b.slave));
	termios during = settings(cable.b.slave);
	EXPECT_EQ(cfgetispeed(&during), B115200);
	EXPECT_EQ(cfgetospeed(&during), B115200);
	EXPECT_TRUE(during.c_cflag & CLOCAL);
	tmpdir src;
	spew(src / "fw.bin", content);
	result p = run({framepack, "--line", cable.a.name, "--speed", "115200", src / "fw.bin"}, "");
	result c = finish(cap, "", 60);

	EXPECT_EQ(p.code, 0) << p.err;
	EXPECT_EQ(p.err, "");
	EXPECT_EQ(c.code, 0) << c.err;
	EXPECT_EQ(c.err, "");
	EXPECT_EQ(slurp(dir / "fw.bin"), content);
	expect_same(settings(cable.a.slave), a0);
	expect_same(settings(cable.b.slave), b0);
}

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
		EXPECT_NE(c.err.find("framecap: " + name + ": " + std::to_string(contents[k].size()) + " bytes, whole\n"),
			std::string::npos)
			<< c.err;
	}
	EXPECT_FALSE(exists(dir / "got.4"));
}

// A file or device that is not a terminal is not a serial line; a missing
// one is the system's error. Nothing is created.
TEST(line, must_be_a_serial_line)
{
	tmpdir dir;
	spew(dir / "plain", "x");
	struct named {
		std::vector<std::string> args;
		std::string err;
	};
	const named cases[] = {
		{{framecap, "--line", dir / "plain", "out"}, "framecap: " + (dir / "plain") + ": not a serial line\n"},
		{{framecap, "--line", "/dev/null", "out"}, "framecap: /dev/null: not a serial line\n"},
		{{framecap, "--line", dir / "none", "out"}, "framecap: " + (dir / "none") + ": No such file or directory\n"},
		{{framepack, "--line", "/dev/null", dir / "plain"}, "framepack: /dev/null: not a serial line\n"},
		{{framepack, "--line", dir / "none", dir / "plain"},
			"framepack: " + (dir / "none") + ": No such file or directory\n"},
	};
	for (const named &c : cases) {
		SCOPED_TRACE(c.args[2]);
		proc p = start(c.args, dir.path);
		result r = finish_open(p);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(exists(dir / "out"));
	}
}

// One program to a line: a line another program holds (its lock, as serial
// tools take one) is refused at once, and nothing is read from it, whether
// it came by --line or by redirection.
TEST(line, held_by_another_program_is_refused)
{
	tmpdir dir;
	pty port;
	int other = open_fd(port.name, O_RDWR | O_NOCTTY);
	ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
	termios before = settings(port.slave);
	put(port.master, "waiting\n");
	int by_redirection = open_fd(port.name, O_RDWR | O_NOCTTY);
	struct named {
		std::vector<std::string> args;
		int in;
		std::string err;
	};
	const named cases[] = {
		{{framecap, "--line", port.name, "out"}, -1, "framecap: " + port.name + ": in use by another program\n"},
		{{framecap, "out"}, by_redirection, "framecap: standard input: in use by another program\n"},
		{{framepack, "--line", port.name, "/dev/null"}, -1,
			"framepack: " + port.name + ": in use by another program\n"},
	};
	for (const named &c : cases) {
		SCOPED_TRACE(c.err);
		proc p = start(c.args, dir.path, c.in);
		result r = finish_open(p);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_FALSE(exists(dir / "out"));
		expect_same(settings(port.slave), before);
	}
	close(by_redirection);
	fcntl(port.slave, F_SETFL, O_NONBLOCK);
	char buf[64];
	EXPECT_EQ(read(port.slave, buf, sizeof buf), 8) << "the bytes on the line were left there";
	close(other);
}

// A second program on a line that framecap is reading is refused, framepack
// too: neither can put the line back under the other.
TEST(line, second_program_on_a_line_in_use_is_refused)
{
	tmpdir dir;
	pty port;
	termios before = settings(port.slave);
	proc first = start({framecap, "--line", port.name, "-v", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	result second = run({framecap, "--line", port.name, "other"}, "", dir.path);
	EXPECT_EQ(second.code, 1);
	EXPECT_EQ(second.err, "framecap: " + port.name + ": in use by another program\n");
	EXPECT_FALSE(exists(dir / "other"));
	result pack = run({framepack, "--line", port.name, "/dev/null"}, "");
	EXPECT_EQ(pack.code, 1);
	EXPECT_EQ(pack.err, "framepack: " + port.name + ": in use by another program\n");
	// The first goes on undisturbed.
	put(port.master, pkt(D, "still mine", 1));
	EXPECT_EQ(line(first), logline("DATA", 10, 1));
	kill(first.pid, SIGTERM);
	result r = finish(first, "", 20);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(slurp(dir / "out"), "still mine");
	expect_same(settings(port.slave), before);
}

// --idle: a line quiet for that long ends the run as the end of input does,
// with the capture saved and the line put back.
TEST(line, idle_ends_a_quiet_capture)
{
	struct idle_case {
		bool once;
		bytes in;
		int code;
	};
	for (const idle_case &c : {idle_case{false, pkt(D, "saved", 1), 0}, idle_case{true, pkt(D, "saved", 1), 3},
		     idle_case{true, pkt(D, "saved", 1) + pkt(0x01, "", 2) + "x", 0}}) {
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
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(slurp(dir / "out"), "saved");
		expect_same(settings(port.slave), before);
	}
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

// Read all that fd gives until it has been quiet for a second.
std::string drain_quiet(int fd)
{
	std::string s;
	char buf[4096];
	for (;;) {
		pollfd f = {fd, POLLIN, 0};
		if (poll(&f, 1, 1000) <= 0)
			return s;
		ssize_t k = read(fd, buf, sizeof buf);
		if (k <= 0)
			return s;
		s.append(buf, static_cast<std::size_t>(k));
	}
}

// A slow feed for about three seconds into a running program.
void trickle(int fd, const bytes &s)
{
	const std::size_t n = 30;
	for (std::size_t i = 0; i < n; i++) {
		put(fd, s.substr(s.size() * i / n, s.size() * (i + 1) / n - s.size() * i / n));
		usleep(100000);
	}
}

// --progress on a terminal: the status line is rewritten in place at least
// twice over a slow transfer, and ends with a newline.
TEST(progress, on_a_terminal_is_rewritten_in_place)
{
	tmpdir dir;
	pty screen;
	termios t = settings(screen.slave);
	cfmakeraw(&t);
	ASSERT_EQ(tcsetattr(screen.slave, TCSANOW, &t), 0);
	bytes payloads;
	bytes in = datas(50, 1, 400, &payloads);
	proc p = start({framecap, "--progress", "out"}, dir.path, -1, -1, screen.slave);
	trickle(p.in, in);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	std::string shown = drain_quiet(screen.master);
	std::size_t updates = 0;
	for (std::size_t at = 0; (at = shown.find("\rframecap: ", at)) != std::string::npos; at++)
		updates++;
	EXPECT_GE(updates, 3u) << shown;
	EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;
	EXPECT_NE(shown.find("framecap: 20000 bytes written, 50 packets, "), std::string::npos) << shown;
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// --progress elsewhere: whole lines, and the last says where the run ended.
TEST(progress, on_a_pipe_is_whole_lines)
{
	tmpdir dir;
	bytes payloads;
	bytes in = datas(20, 1, 100, &payloads) + pkt(D, "late", 9);
	proc p = start({framecap, "--progress", "out"}, dir.path);
	trickle(p.in, in);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	std::istringstream lines(r.err);
	std::vector<std::string> v;
	for (std::string l; std::getline(lines, l);)
		v.push_back(l);
	ASSERT_GE(v.size(), 3u) << r.err;
	for (const std::string &l : v)
		EXPECT_EQ(l.rfind("framecap: ", 0), 0u) << l;
	EXPECT_EQ(r.err.back(), '\n');
	EXPECT_EQ(v.back().rfind("framecap: 2004 bytes written, 21 packets, 1 out of sequence, ", 0), 0u) << v.back();
}

// framepack's status line: bytes sent and, for a file, the share and the
// time left; on SIGUSR1 once, mid-transfer, and the transfer goes on exact.
TEST(progress, framepack_answers_usr1_and_goes_on)
{
	tmpdir dir;
	bytes content = all_values(200000);
	spew(dir / "in", content);
	null_modem cable;
	proc cap = start({framecap, "--line", cable.b.name, "--once", "copy"}, dir.path);
	ASSERT_TRUE(raw_soon(cable.b.slave));
	kill(cap.pid, SIGSTOP);  // the far end stops reading: framepack is held up
	proc pack = start({framepack, "--line", cable.a.name, dir / "in"});
	ASSERT_TRUE(blocked_in(pack.pid, {SYS_write}));
	kill(pack.pid, SIGUSR1);
	proc errs = {pack.pid, -1, pack.err, -1};
	std::string said = line(errs);
	EXPECT_EQ(said.rfind("framepack: ", 0), 0u) << said;
	EXPECT_NE(said.find(" of 200000 bytes sent ("), std::string::npos) << said;
	EXPECT_NE(said.find(" left\n"), std::string::npos) << said;
	kill(cap.pid, SIGCONT);
	result p = finish(pack, "", 30);
	result c = finish(cap, "", 30);
	EXPECT_EQ(p.code, 0);
	EXPECT_EQ(p.err, "");
	EXPECT_EQ(c.code, 0) << c.err;
	EXPECT_EQ(slurp(dir / "copy"), content);
}

TEST(progress, framepack_shows_share_sent)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(300000, 4));
	proc p = start({framepack, "--progress", dir / "in"});
	std::string got = read_slowly(p.out, 40000);  // about two seconds and a half
	p.out = -1;
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	std::istringstream lines(r.err);
	std::vector<std::string> v;
	for (std::string l; std::getline(lines, l);)
		v.push_back(l);
	ASSERT_GE(v.size(), 2u) << r.err;
	EXPECT_NE(v.front().find(" left"), std::string::npos) << v.front();
	EXPECT_EQ(v.back().rfind("framepack: 300000 of 300000 bytes sent (100%), ", 0), 0u) << v.back();
	EXPECT_EQ(v.back().find(" left"), std::string::npos) << v.back();
}

}  // namespace
