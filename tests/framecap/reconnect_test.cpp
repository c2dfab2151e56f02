// --reconnect: a line that goes away, as a USB adapter pulled out, and
// comes back under the same name.
#include "harness.h"

#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace t;

namespace {


// Whether process pid holds a descriptor open on path.
bool holds_open(pid_t pid, const std::string &path)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	bool found = false;
	for (dirent *e; d && (e = readdir(d));) {
		char to[256] = {};
		if (readlink((dir + "/" + e->d_name).c_str(), to, sizeof to - 1) > 0 && path == to)
			found = true;
	}
	if (d)
		closedir(d);
	return found;
}

// A file unplugged in the middle of a packet: the run goes on into the same
// file, which is the packets before the gap followed by
// those after it, nothing joined across it; the packet cut there is missed,
// and --once says so.
TEST(reconnect, capture_goes_on_across_an_unplug)
{
	tmpdir dir;
	adapter usb(dir / "ttyUSB");
	proc p = start({framecap, "--line", usb.name, "--reconnect", "--speed", "9600", "--once", "--stats", "out"},
		dir.path);
	ASSERT_TRUE(raw_soon(usb.port->slave));
	bytes before, after;
	bytes cut = pkt(D, rep(100, 'x'), 6);
	put(usb.port->master, pkt(H, "", 0) + datas(5, 1, 100, &before) + cut.substr(0, 60));
	ASSERT_TRUE(holds(dir / "out.part", before));
	std::string old = usb.port->name;
	usb.unplug();
	EXPECT_NE(said(p, "line gone"), "");
	for (int i = 0; i < 100 && holds_open(p.pid, old); i++)
		usleep(10000);
	EXPECT_FALSE(holds_open(p.pid, old)) << "the dead line is still open";
	usb.plug();
	// Said with the device the name leads to now.
	EXPECT_EQ(said(p, "line back"), "framecap: " + usb.name + ": line back as " + usb.port->name + "\n");
	termios now = settings(usb.port->slave);
	EXPECT_FALSE(now.c_lflag & ICANON);
	EXPECT_EQ(cfgetospeed(&now), B9600);
	put(usb.port->master, datas(4, 7, 100, &after) + pkt(T, "", 11) + "\n");
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 3);
	EXPECT_EQ(slurp(dir / "out.part"), before + after);
	EXPECT_NE(r.err.find("framecap: out: incomplete, out of sequence; kept as out.part\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(", TRAILER seen, 1 reconnect\n"), std::string::npos) << r.err;
}

// Unplugged after any byte of a frame, the frame takes nothing of what
// comes once the line is back: the packets sent whole after it are all
// captured, in sequence.
TEST(reconnect, a_frame_cut_at_any_byte_joins_nothing)
{
	const bytes cut = pkt(D, "bbb", 2);
	for (std::size_t k = 1; k < cut.size(); k++) {
		SCOPED_TRACE("cut after byte " + std::to_string(k));
		tmpdir dir;
		adapter usb(dir / "ttyUSB");
		proc p = start({framecap, "--line", usb.name, "--reconnect", "--once", "--stats", "out"}, dir.path);
		ASSERT_TRUE(raw_soon(usb.port->slave));
		put(usb.port->master, pkt(H, "", 0) + pkt(D, "aaa", 1) + cut.substr(0, k));
		ASSERT_TRUE(holds(dir / "out.part", "aaa"));
		ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));  // all of it read
		usb.unplug();
		ASSERT_NE(said(p, "line gone"), "");
		usb.plug();
		ASSERT_NE(said(p, "line back"), "");
		ASSERT_TRUE(raw_soon(usb.port->slave));
		put(usb.port->master, cut + pkt(D, "ccc", 3) + pkt(T, "", 4) + "\n");
		result r = finish(p, "", 10);
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(slurp(dir / "out"), "aaabbbccc");
		EXPECT_NE(r.err.find(" 0 out of sequence, " + std::to_string(k) + " bytes skipped, "), std::string::npos)
			<< r.err;
	}
}

// A frame begun just before the gap (its start byte and type) takes
// nothing after it; and the line is the run's again when it is back:
// locked, and a second program on it refused.
TEST(reconnect, nothing_joins_across_the_gap_and_the_line_is_locked_again)
{
	tmpdir dir;
	adapter usb(dir / "ttyUSB");
	proc p = start({framecap, "--line", usb.name, "--reconnect", "--idle", "2", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(usb.port->slave));
	bytes before, after;
	put(usb.port->master, datas(3, 1, 50, &before) + raw({0xF0, D}));
	ASSERT_TRUE(holds(dir / "out", before));
	usb.unplug();
	EXPECT_NE(said(p, "line gone"), "");
	usb.plug();
	EXPECT_NE(said(p, "line back"), "");
	result second = run({framecap, "--line", usb.name, "other"}, "", dir.path);
	EXPECT_EQ(second.code, 1);
	EXPECT_EQ(second.err, "framecap: " + usb.name + ": in use by another program\n");
	put(usb.port->master, datas(3, 4, 50, &after));
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), before + after);
}

// --reconnect waits for a line that is not there yet, as for one that went
// away: the capture begins when it comes. Its coming is no reconnect.
TEST(reconnect, a_line_not_there_yet_is_waited_for)
{
	tmpdir dir;
	std::string name = dir / "ttyUSB";
	proc p = start({framecap, "--line", name, "--reconnect", "--once", "--stats", "out"}, dir.path);
	EXPECT_EQ(said(p, "waiting"), "framecap: " + name + ": waiting for it\n");
	adapter usb(name);
	EXPECT_EQ(said(p, "line back"), "framecap: " + name + ": line back as " + usb.port->name + "\n");
	EXPECT_FALSE(settings(usb.port->slave).c_lflag & ICANON);
	bytes payloads;
	put(usb.port->master, pkt(H, "", 0) + datas(3, 1, 50, &payloads) + pkt(T, "", 4) + "\n");
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), payloads);
	EXPECT_EQ(r.err, summary(5, 3, 150, 0, 0, true));
}

// --each across an unplug between files: both are whole.
TEST(reconnect, each_across_an_unplug)
{
	tmpdir dir;
	adapter usb(dir / "ttyUSB");
	proc p = start({framecap, "--line", usb.name, "--reconnect", "--each", "--idle", "2", "f"}, dir.path);
	ASSERT_TRUE(raw_soon(usb.port->slave));
	bytes one, two;
	put(usb.port->master, pkt(H, "", 0) + datas(3, 1, 50, &one) + pkt(T, "", 4) + "\n");
	ASSERT_TRUE(holds(dir / "f.1", one));
	usb.unplug();
	EXPECT_NE(said(p, "line gone"), "");
	usb.plug();
	EXPECT_NE(said(p, "line back"), "");
	put(usb.port->master, pkt(H, "", 0) + datas(3, 1, 50, &two) + pkt(T, "", 4) + "\n");
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "f.1"), one);
	EXPECT_EQ(slurp(dir / "f.2"), two);
}

// --progress says the line is away, and for how long.
TEST(reconnect, progress_says_the_line_is_away)
{
	tmpdir dir;
	adapter usb(dir / "ttyUSB");
	proc p = start({framecap, "--line", usb.name, "--reconnect", "--progress", "--idle", "3", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(usb.port->slave));
	usb.unplug();
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.err.find(", line away, quiet 0:0"), std::string::npos) << r.err;
}

// While the line is away: a signal ends the run with the capture saved,
// --idle counts the time away as quiet, and the time limit runs on.
TEST(reconnect, the_run_ends_as_ever_while_the_line_is_away)
{
	struct away_case {
		const char *name;
		std::vector<std::string> more;
		int sig;   // sent while away, or 0
		int code;  // or -1: it dies of by
		int by;
	};
	for (const away_case &c : {away_case{"sigterm", {}, SIGTERM, -1, SIGTERM},
		     away_case{"idle", {"--idle", "1"}, 0, 0, 0}, away_case{"limit", {"--limit", "2"}, 0, -1, SIGALRM}}) {
		SCOPED_TRACE(c.name);
		tmpdir dir;
		adapter usb(dir / "ttyUSB");
		std::vector<std::string> args = {framecap, "--line", usb.name, "--reconnect", "out"};
		args.insert(args.end() - 1, c.more.begin(), c.more.end());
		proc p = start(args, dir.path);
		ASSERT_TRUE(raw_soon(usb.port->slave));
		bytes payloads;
		put(usb.port->master, datas(3, 1, 50, &payloads));
		ASSERT_TRUE(holds(dir / "out", payloads));
		usb.unplug();
		EXPECT_NE(said(p, "line gone"), "");
		if (c.sig)
			kill(p.pid, c.sig);
		result r = finish(p, "", 10);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, c.code) << r.err;
		EXPECT_EQ(r.sig, c.by);
		EXPECT_EQ(slurp(dir / "out"), payloads);
	}
}

}  // namespace

namespace {

}  // namespace
