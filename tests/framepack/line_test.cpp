// framepack on a serial line: raw for the run and put back after, never on
// the user's screen, deaf to the far end, and never held for good by a line
// that does not drain or that goes away.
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
	EXPECT_EQ(r.err.rfind("framepack: 4 B sent, ", 0), 0u) << r.err;
}

// On a slow line the stream goes out in pieces of about a quarter of a
// second (240 bytes at 9600 baud, and the packet that crosses that: a DATA
// packet of 105 bytes here, or a frame of the run-in, 197), so that SIGUSR1
// and the status line are answered in time.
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
		EXPECT_LE(n, 240u + 197) << v[i];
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

// framepack cannot send again what went out before the gap (the stream is
// one-way): it waits for the line, says when it is back, and fails, so that
// the file is sent again.
TEST(reconnect, framepack_waits_and_says_to_send_again)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(1 << 20, 4));  // far more than the line holds
	adapter usb(dir / "ttyUSB");
	proc p = start({framepack, "--line", usb.name, "--reconnect", dir / "in"});
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));
	usb.unplug();
	EXPECT_EQ(said(p, "line gone"), "framepack: " + usb.name + ": line gone, waiting for it to come back\n");
	usb.plug();
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framepack: " + usb.name +
			": line back, but what went out before cannot go on: send the file again\n");
}

// A line read and a line written, both framepack's for the run: however it
// ends, each is put back as it was, with or without locks on them.
TEST(framepack, two_lines_both_put_back)
{
	for (bool locks : {true, false}) {
		SCOPED_TRACE(locks ? "locks" : "no locks");
		pty in, out;
		termios in_before = settings(in.slave), out_before = settings(out.slave);
		std::vector<std::string> args = {framepack, "--line", out.name};
		proc p = start(locks ? args : with_faults("nolock", args), ".", in.slave);
		ASSERT_TRUE(raw_soon(in.slave));
		ASSERT_TRUE(soon_off(out.slave, &termios::c_oflag, OPOST));
		put(in.master, "some bytes");
		ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));
		kill(p.pid, SIGTERM);
		result r = finish(p, "", 10);
		EXPECT_EQ(r.sig, SIGTERM);
		expect_same(settings(in.slave), in_before);
		expect_same(settings(out.slave), out_before);
	}
}

}  // namespace
