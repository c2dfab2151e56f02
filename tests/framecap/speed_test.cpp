// --speed auto: the line's speed from the stream itself, tried on a model
// of a real line, since a pseudo-terminal cares nothing for speed.
#include "harness.h"

#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>

using namespace t;

namespace {

// The model against cases worked by hand.
TEST(uart_model, samples_as_a_uart_does)
{
	bytes some = random_bytes(200, 5);
	EXPECT_EQ(uart(some, 9600, 9600), some);
	EXPECT_EQ(uart(some, 9600, 9600 * 1.02), some);  // 2% off: still exact
	EXPECT_EQ(uart(some, 9600, 9600 / 1.02), some);
	EXPECT_NE(uart(some, 9600, 9600 * 1.07), some);  // 7% off: garbled
	EXPECT_EQ(uart("\xFF", 4800, 9600), "\xFE");     // the long start bit is read as a 0
	EXPECT_EQ(uart("U", 115200, 115200), "U");
}

// A device sends a file several times over at its speed, which framecap is
// not told: it names the rate, sets the line to it, and nothing framed at a
// wrong rate reaches the log or the files; the files after the first
// (which it may join halfway) are whole.
struct rate_case {
	double bps;
	std::size_t size;  // of the file, small at a slow rate
};

void PrintTo(const rate_case &c, std::ostream *os)
{
	*os << c.bps;
}

class speed_auto_at : public testing::TestWithParam<rate_case> {};

TEST_P(speed_auto_at, finds_the_rate_of_the_device)
{
	{
		const rate_case &c = GetParam();
		tmpdir dir;
		bytes content = random_bytes(c.size, static_cast<unsigned>(c.bps));
		spew(dir / "in", content);
		result pack = run({framepack, "-s", "100", dir / "in"}, "");
		pty port;
		proc p = start({framecap, "--line", port.name, "--speed", "auto", "--each", "-v", "--idle", "1", "f"},
			dir.path);
		ASSERT_TRUE(raw_soon(port.slave));
		// Enough copies for seven seconds: the slowest rate is tried last.
		bytes copies;
		while (copies.size() * 10 / c.bps < 7)
			copies += pack.out;
		result r;
		{
			device d(port, copies, c.bps);
			r = finish(p, "", 30);
		}
		EXPECT_FALSE(r.hung);
		std::string rate = std::to_string(static_cast<long>(c.bps));
		EXPECT_EQ(r.err.rfind("framecap: " + port.name + ": " + rate + " baud\n", 0), 0u) << r.err;
		EXPECT_EQ(slurp(dir / "f.2"), content);
		EXPECT_EQ(slurp(dir / "f.3"), content);
		// The first packet may break the sequence: it was joined halfway.
		std::vector<std::string> log = lines_of(r.out);
		for (std::size_t i = 2; i < log.size(); i++)
			EXPECT_EQ(log[i].find("OUT OF SEQUENCE"), std::string::npos) << "line " << i;
		for (const std::string &l : log)
			EXPECT_TRUE(l.rfind("HEADER length: ", 0) == 0 || l.rfind("TRAILER length: ", 0) == 0 ||
				l.rfind("DATA length: 100 ", 0) == 0 ||
				l == "DATA length: " + std::to_string(c.size % 100) + " check: " + l.substr(l.rfind(' ') + 1) ||
				l.rfind("PACKET OUT OF SEQUENCE", 0) == 0)
				<< l;
	}
}

INSTANTIATE_TEST_SUITE_P(rates, speed_auto_at,
	testing::Values(rate_case{9600, 500}, rate_case{57600, 2000}, rate_case{115200, 4000}, rate_case{460800, 10000}),
	[](const testing::TestParamInfo<rate_case> &i) { return std::to_string(static_cast<long>(i.param.bps)); });

// Frames whose check bytes do not count up prove nothing, however well they
// frame: no lock on them.
TEST(speed_auto, frames_out_of_sequence_prove_nothing)
{
	tmpdir dir;
	bytes same;
	for (int i = 0; i < 200; i++)
		same += pkt(D, rep(50, 'a' + i % 26), 7);
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "auto", "--idle", "1", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	result r;
	{
		device d(port, same, 115200);
		r = finish(p, "", 30);
	}
	EXPECT_EQ(r.err, "framecap: " + port.name + ": no speed found\n");
	EXPECT_EQ(slurp(dir / "out"), "");
}

// An adapter that cannot make the fast rates keeps its old one for them
// (maxbaud), or refuses them outright (einval, EINVAL): those are passed
// by, and the device's rate is found among the rest.
TEST(speed_auto, rates_the_line_cannot_make_are_passed_by)
{
	tmpdir dir;
	bytes content = random_bytes(2000, 3);
	spew(dir / "in", content);
	result pack = run({framepack, "-s", "100", dir / "in"}, "");
	for (const char *fault : {"maxbaud=115200", "einval=115200"}) {
		SCOPED_TRACE(fault);
		tmpdir out;
		pty port;
		proc p = start(with_faults(fault,
				       {framecap, "--line", port.name, "--speed", "auto", "--each", "--stats", "--idle", "1", "f"}),
			out.path);
		ASSERT_TRUE(raw_soon(port.slave));
		result r;
		{
			device d(port, pack.out + pack.out + pack.out, 57600);
			r = finish(p, "", 30);
		}
		EXPECT_EQ(r.err.rfind("framecap: " + port.name + ": 57600 baud\n", 0), 0u) << r.err;
		EXPECT_EQ(slurp(out / "f.2"), content);
		// What was read at 115200 is not skipped: no byte before the proof
		// counts. Each copy ends in one filler byte.
		std::size_t at = r.err.find(" bytes skipped");
		ASSERT_NE(at, std::string::npos) << r.err;
		EXPECT_LE(std::stoul(r.err.substr(r.err.rfind(' ', at - 1) + 1)), 3u) << r.err;
	}
}

// The stream from the first of the two frames that prove the rate is the
// input, that frame included: a device that starts at the rate tried first
// has its HEADER logged; and nothing read before it counts, as read or as
// skipped.
TEST(speed_auto, the_proof_begins_the_input)
{
	tmpdir dir;
	bytes payloads;
	bytes stream = pkt(H, "", 0) + datas(20, 1, 100, &payloads) + pkt(T, "", 21) + raw({0});
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "auto", "-v", "--stats", "--idle", "1", "out"},
		dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));  // at 115200, what the line held thrown away
	result r;
	{
		device d(port, stream, 115200);
		r = finish(p, "", 30);
	}
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out.rfind(logline("HEADER", 0, 0), 0), 0u) << r.out;
	EXPECT_EQ(slurp(dir / "out"), payloads);
	EXPECT_EQ(r.err, "framecap: " + port.name + ": 115200 baud\n" + summary(22, 20, 2000, 0, 1, true)) << r.err;
}

// A line on which nothing comes: no speed is found, and the run ends as one
// with no packet would.
TEST(speed_auto, silent_line)
{
	tmpdir dir;
	pty port;
	result r = run({framecap, "--line", port.name, "--speed", "auto", "--idle", "1", "out"}, "", dir.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "framecap: " + port.name + ": no speed found\n");
}

// A line that hangs up while the rates are tried ends the run, as it would
// at a known speed.
TEST(speed_auto, line_gone_while_probing)
{
	tmpdir dir;
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "auto", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	close(port.master);
	port.master = -1;
	result r = finish(p, "", 10);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: " + port.name + ": line hung up\nframecap: " + port.name + ": no speed found\n");
}

// A silent line is no proof against a rate: framecap stays at the first
// until bytes come, and says so when asked; a device that starts late is
// heard at once.
TEST(speed_auto, waits_for_bytes_before_moving_on)
{
	tmpdir dir;
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "auto", "--progress", "--each", "f"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	// Two seconds on, by framecap's own clock, it still tries the first.
	EXPECT_NE(said(p, "hunting, trying 115200, 0:02"), "");
	kill(p.pid, SIGUSR1);
	EXPECT_NE(said(p, " bytes skipped, no TRAILER, hunting, trying 115200"), "");
	bytes content = random_bytes(2000, 7);
	spew(dir / "in", content);
	result pack = run({framepack, "-s", "100", dir / "in"}, "");
	device d(port, pack.out, 115200);
	EXPECT_NE(said(p, ": 115200 baud"), "");
	EXPECT_TRUE(holds(dir / "f.1", content));
	kill(p.pid, SIGTERM);
	finish(p, "", 10);
}

// A device that changes its speed: once the stream stops framing, the
// speed is hunted again and the new one said; the files after it are
// whole.
TEST(speed_auto, a_new_speed_is_hunted_again)
{
	tmpdir dir;
	bytes a = random_bytes(3000, 8), b = random_bytes(3000, 9);
	spew(dir / "a", a);
	spew(dir / "b", b);
	result pa = run({framepack, "-s", "100", dir / "a"}, ""), pb = run({framepack, "-s", "100", dir / "b"}, "");
	bytes copies;
	for (int i = 0; i < 8; i++)
		copies += pb.out;
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "auto", "--each", "--idle", "1", "f"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	result r;
	{
		device fast(port, pa.out, 115200);
		fast.wait();
		device slow(port, copies, 57600);
		slow.wait();
		r = finish(p, "", 30);
	}
	const std::string name = "framecap: " + port.name + ": ";
	std::size_t first = r.err.find(name + "115200 baud\n"), again = r.err.find(" baud: hunting again\n"),
		    second = r.err.find(name + "57600 baud\n");
	ASSERT_NE(first, std::string::npos) << r.err;
	ASSERT_NE(again, std::string::npos) << r.err;
	ASSERT_NE(second, std::string::npos) << r.err;
	EXPECT_TRUE(first < again && again < second) << r.err;
	EXPECT_EQ(slurp(dir / "f.1"), a);
	std::size_t whole = 0;
	for (const std::string &f : files(dir.path))
		whole += f.rfind("f.", 0) == 0 && f != "f.1" && slurp(dir / f) == b;
	EXPECT_GE(whole, 4u) << r.err;
}

// --reconnect holds while the speed is hunted: the line comes back, and
// the hunt begins again.
TEST(speed_auto, reconnect_during_the_hunt)
{
	tmpdir dir;
	adapter usb(dir / "ttyUSB");
	proc p = start({framecap, "--line", usb.name, "--speed", "auto", "--reconnect", "--once", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(usb.port->slave));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));  // listening at the first rate
	usb.unplug();
	EXPECT_NE(said(p, "line gone"), "");
	usb.plug();
	EXPECT_NE(said(p, "line back as "), "");
	ASSERT_TRUE(raw_soon(usb.port->slave));
	bytes content = random_bytes(1000, 10);
	spew(dir / "in", content);
	result pack = run({framepack, "-s", "100", dir / "in"}, "");
	result r;
	{
		device d(*usb.port, pack.out, 115200);
		r = finish(p, "", 30);
	}
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.err.find(": 115200 baud\n"), std::string::npos) << r.err;
	EXPECT_EQ(slurp(dir / "out"), content);
}

// --reconnect: a line that goes away just as it is set up (raw, or to the
// first rate of the hunt) is waited for as ever, and the hunt begins again
// when it is back.
TEST(speed_auto, reconnect_when_the_line_goes_as_it_is_set)
{
	for (int call : {1, 2}) {
		SCOPED_TRACE("setting " + std::to_string(call) + " fails");
		tmpdir dir;
		pty port;
		proc p = start(with_faults("tchupat=" + std::to_string(call),
				       {framecap, "--line", port.name, "--speed", "auto", "--reconnect", "--once", "out"}),
			dir.path);
		EXPECT_NE(said(p, "line gone"), "");
		EXPECT_NE(said(p, "line back as "), "");
		ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));  // listening at the first rate
		bytes content = random_bytes(1000, 11);
		spew(dir / "in", content);
		result pack = run({framepack, "-s", "100", dir / "in"}, "");
		result r;
		{
			device d(port, pack.out, 115200);
			r = finish(p, "", 30);
		}
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(slurp(dir / "out"), content);
	}
}

TEST(speed_auto, needs_a_line)
{
	tmpdir dir;
	result r = run({framecap, "--speed", "auto", "out"}, "", dir.path);
	EXPECT_EQ(r.code, 2);
	EXPECT_EQ(r.err, "framecap: --speed needs a serial line, and standard input is not a terminal\n"
			 "Try 'framecap --help'.\n");
}

// At a fixed speed that is wrong, a whole window of bytes brings no packet:
// said once.
TEST(speed_fixed, wrong_speed_is_pointed_out)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(5000, 1));
	result pack = run({framepack, dir / "in"}, "");
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "460800", "--idle", "1", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	result r;
	{
		device d(port, pack.out, 57600);
		r = finish(p, "", 30);
	}
	EXPECT_EQ(r.code, 0);
	std::string said = "framecap: " + port.name + ": no packet in ";
	ASSERT_EQ(r.err.rfind(said, 0), 0u) << r.err;
	EXPECT_GE(std::stoul(r.err.substr(said.size())), 4096u);
	EXPECT_NE(r.err.find(" bytes at 460800 baud: wrong speed?\n"), std::string::npos) << r.err;
	EXPECT_EQ(lines_of(r.err).size(), 1u) << "said once: " << r.err;
}

// Good packets that arrive many kilobytes at a time are no reason to doubt
// the speed: only bytes already framed count.
TEST(speed_fixed, big_reads_of_good_packets_are_not_doubted)
{
	tmpdir dir;
	bytes payloads;
	bytes in = pkt(H, "", 0) + datas(40, 1, 300, &payloads) + pkt(T, "", 41) + "\n";
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "115200", "--once", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	// The first byte alone, then as much as the line holds in one read: a
	// block that the framing has not seen yet is no evidence.
	put(port.master, in.substr(0, 1));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll, SYS_read}));
	kill(p.pid, SIGSTOP);
	fcntl(port.master, F_SETFL, O_NONBLOCK);
	ssize_t more = write(port.master, in.data() + 1, in.size() - 1);
	ASSERT_GE(more, 4000);
	fcntl(port.master, F_SETFL, 0);
	kill(p.pid, SIGCONT);
	put(port.master, in.substr(1 + static_cast<std::size_t>(more)));
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

}  // namespace
