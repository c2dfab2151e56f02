// A serial line framecap reads, by name or on standard input, played by a
// pseudo-terminal left in the kernel's default settings: raw for the run,
// with no stty by anyone, at the speed asked for, and put back as it was
// however the run ends. The user's own terminal is left alone.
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

// A line left with settings that would change the bytes: istrip would turn
// every start byte 0xF0 into 0x70. framecap clears them for the run.
TEST(line, stripping_of_the_eighth_bit_is_cleared)
{
	tmpdir dir;
	pty port;
	termios t = settings(port.slave);
	t.c_iflag |= ISTRIP;
	ASSERT_EQ(tcsetattr(port.slave, TCSANOW, &t), 0);
	proc p = start({framecap, "--line", port.name, "--once", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	EXPECT_FALSE(settings(port.slave).c_iflag & ISTRIP);
	put(port.master, pkt(H, "", 0) + pkt(D, "\xF0\xFF", 1) + pkt(T, "", 2) + "\n");
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), "\xF0\xFF");
	EXPECT_TRUE(settings(port.slave).c_iflag & ISTRIP) << "put back";
}

// The line's settings go back without throwing away what came on it and was
// not read: it is the next reader's.
TEST(line, put_back_keeps_what_was_not_read)
{
	tmpdir dir;
	pty port;
	proc p = start({framecap, "-v", "--once", "--line", port.name, "out"}, dir.path);
	int room = fcntl(p.out, F_SETPIPE_SZ, 4096);  // a page, which may be 64 KiB
	ASSERT_GT(room, 0);
	ASSERT_TRUE(raw_soon(port.slave));
	bytes payloads;
	int packets = room / 20 + 100;  // more log than the pipe holds: its lines are 20 bytes and more
	put(port.master, datas(packets, 1, 5, &payloads) + pkt(T, "", (packets + 1) & 0xFF));
	ASSERT_TRUE(holds(dir / "out", payloads, 10));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));  // its last log lines, after the TRAILER
	put(port.master, "for the next reader\n");
	usleep(200000);
	result r = finish(p);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), payloads);
	pollfd f = {port.slave, POLLIN, 0};
	ASSERT_EQ(poll(&f, 1, 2000), 1);
	char buf[64];
	ssize_t n = read(port.slave, buf, sizeof buf);
	EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "for the next reader\n");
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
	{"once_incomplete", {framecap, "-v", "--once", "out"}, 0, 3, 0,
		"framecap: out: incomplete, out of sequence; kept as out.part\n"},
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
	put(port.master, datas(1, 1, 50, &payloads) + datas(1, 3, 50, &payloads) + pkt(T, "", 4));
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
		EXPECT_EQ(slurp(dir / (c.code == 3 ? "out.part" : "out")), payloads);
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
	EXPECT_EQ(r.err, "framecap: missing: No such file or directory\n");
	expect_same(settings(port.slave), before);
}

// --speed auto sets the line up again for every rate it tries: what goes
// back at the end is what the line had before the first of them, with or
// without a lock on it. The device sends at a rate other than the first
// tried.
TEST(line, set_up_again_and_again_put_back_as_found)
{
	for (bool locks : {true, false}) {
		SCOPED_TRACE(locks ? "locks" : "no locks");
		tmpdir dir;
		pty port;
		termios before = settings(port.slave);
		spew(dir / "in", random_bytes(2000, 5));
		result pack = run({framepack, "-s", "100", dir / "in"}, "");
		std::vector<std::string> args = {framecap, "--line", port.name, "--speed", "auto", "--idle", "1", "out"};
		proc p = start(locks ? args : with_faults("nolock", args), dir.path);
		ASSERT_TRUE(raw_soon(port.slave));
		result r;
		{
			device d(port, pack.out, 57600);
			d.wait();
			r = finish(p, "", 30);
		}
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_NE(r.err.find(": 57600 baud\n"), std::string::npos) << r.err;
		expect_same(settings(port.slave), before);
	}
}

// A line that cannot be put back at the end is an error, said.
TEST(line, put_back_that_fails_is_said)
{
	tmpdir dir;
	pty port;
	result r = run(with_faults("tcfailfrom=2", {framecap, "--line", port.name, "--idle", "1", "out"}), "", dir.path);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: " + port.name + ": Invalid argument\n");
}

}  // namespace
