// One program to a line: a serial line framecap reads is locked for the
// run, however it was handed over, and one that another program holds is
// refused with nothing read.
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
			put(port.master, pkt(D, "by name", 1) + pkt(T, "", 2));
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
			char buf[2048];
			ssize_t n = read(port.master, buf, sizeof buf);
			EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
				run_in() + pkt(H, "", 0) + pkt(D, "sent", 1) + pkt(T, "", 2) + bytes(1, '\0'));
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

// A pseudo-terminal's master handed to two programs as one description:
// the second is refused. A lock on the master would be one on every master,
// so another pair's master is a line of its own, and a lock the caller
// holds on the master stays the caller's.
TEST(serial, one_program_a_pseudo_terminal_master)
{
	tmpdir dir;
	pty port, other;
	ASSERT_EQ(flock(port.master, LOCK_EX | LOCK_NB), 0);  // the caller's
	proc first = start({framecap, "-v", "a"}, dir.path, port.master);
	ASSERT_TRUE(raw_soon(port.slave));
	proc again = start({framecap, "b"}, dir.path, port.master);
	result r2 = finish(again, "", 10);
	EXPECT_EQ(r2.code, 1);
	EXPECT_EQ(r2.err, "framecap: standard input: in use by another program\n");
	EXPECT_FALSE(exists(dir / "b"));
	proc elsewhere = start({framecap, "-v", "c"}, dir.path, other.master);
	ASSERT_TRUE(raw_soon(other.slave));
	// The far ends write as a device would: raw, so that no byte is changed.
	ASSERT_TRUE(make_raw(port.slave) && make_raw(other.slave));
	put(other.slave, pkt(D, "other", 1));
	EXPECT_EQ(line(elsewhere), logline("DATA", 5, 1));
	put(port.slave, pkt(D, "first", 1));
	EXPECT_EQ(line(first), logline("DATA", 5, 1));
	for (proc *p : {&first, &elsewhere}) {
		kill(p->pid, SIGTERM);
		EXPECT_EQ(finish(*p, "", 10).sig, SIGTERM);
	}
	EXPECT_EQ(slurp(dir / "a"), "first");
	EXPECT_EQ(slurp(dir / "c"), "other");
	EXPECT_NE(flock(other.master, LOCK_EX | LOCK_NB), 0) << "the caller's lock was let go";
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
