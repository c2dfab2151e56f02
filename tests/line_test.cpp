// --line, --speed and --idle: serial lines opened by name, one program to a
// line, and a quiet line that ends a capture.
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
	put(port.master, pkt(0x00, "", 0) + pkt(0x20, "\xF0\xFF", 1) + pkt(0x01, "", 2) + "\n");
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), "\xF0\xFF");
	EXPECT_TRUE(settings(port.slave).c_iflag & ISTRIP) << "put back";
}

// framepack on a line named by --line ignores the carrier for the run, as
// framecap does: a line whose carrier pin is not wired would hold it.
TEST(line, framepack_by_name_ignores_the_carrier)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(1 << 20, 2));  // far more than the line holds
	pty port;
	termios t = settings(port.slave);
	t.c_cflag &= ~CLOCAL;
	ASSERT_EQ(tcsetattr(port.slave, TCSANOW, &t), 0);
	proc p = start({framepack, "--line", port.name, dir / "in"});
	ASSERT_TRUE(soon_off(port.slave, &termios::c_oflag, OPOST));
	EXPECT_TRUE(settings(port.slave).c_cflag & CLOCAL);
	kill(p.pid, SIGTERM);
	EXPECT_EQ(finish(p, "", 10).sig, SIGTERM);
	EXPECT_FALSE(settings(port.slave).c_cflag & CLOCAL) << "put back";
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
		EXPECT_NE(c.err.find("framecap: " + name + ": " + std::to_string(contents[k].size()) + " bytes, verified\n"),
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

// A line's open does not wait for a carrier, and a system without locks
// still lets the line be used: both programs, by name.
TEST(line, opened_without_a_carrier_and_used_without_locks)
{
	for (const char *fault : {"carrier", "nolock"}) {
		SCOPED_TRACE(fault);
		tmpdir dir;
		{
			pty port;
			proc p = start(with_faults(fault, {framecap, "--once", "--line", port.name, "out"}), dir.path);
			ASSERT_TRUE(raw_soon(port.slave));
			put(port.master, pkt(0x20, "by name", 1) + pkt(0x01, "", 2));
			result r = finish(p, "", 10);
			EXPECT_FALSE(r.hung);
			EXPECT_EQ(r.code, 0) << r.err;
			EXPECT_EQ(slurp(dir / "out"), "by name");
		}
		{
			pty port;
			spew(dir / "in", "sent");
			proc p = start(with_faults(fault, {framepack, "--plain", "--line", port.name, dir / "in"}), dir.path);
			result r = finish(p, "", 10);
			EXPECT_FALSE(r.hung);
			EXPECT_EQ(r.code, 0) << r.err;
			fcntl(port.master, F_SETFL, O_NONBLOCK);
			char buf[64];
			ssize_t n = read(port.master, buf, sizeof buf);
			EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
				pkt(0x00, "", 0) + pkt(0x20, "sent", 1) + pkt(0x01, "", 2) + bytes(1, '\0'));
		}
	}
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
		const char *err;
	};
	for (const idle_case &c : {idle_case{false, pkt(D, "saved", 1), 0, ""},
		     idle_case{true, pkt(D, "saved", 1), 3, "framecap: out: incomplete, no TRAILER\n"},
		     idle_case{true, pkt(D, "saved", 1) + pkt(0x01, "", 2) + "x", 0, ""}}) {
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
		EXPECT_EQ(slurp(dir / "out"), "saved");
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

}  // namespace

namespace {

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
	put(port.master, datas(packets, 1, 5, &payloads) + pkt(0x01, "", (packets + 1) & 0xFF));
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

}  // namespace
