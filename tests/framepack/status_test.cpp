// framepack's status line: --progress once a second, SIGUSR1 at any time,
// the share sent and the time left.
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

// ^C typed on the terminal of the status line: the line ends over the
// echoed ^C, and framepack says the file was not all sent. The last status
// line is a last one: no time left is guessed in it. From standard input
// and from a file whose stream nobody reads.
TEST(progress, framepack_interrupted_says_so)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(1 << 20, 3));
	for (bool file : {false, true}) {
		SCOPED_TRACE(file ? "a file" : "standard input");
		pty term;  // as it comes: it echoes ^C
		std::string shown;
		proc p;
		if (file) {
			// It waits on its stream, which nobody reads, for long enough.
			p = start_on_tty({"/usr/bin/env", "FRAMECAP_TEST_GRACE=9", framepack, "--progress", dir / "in"}, term, 2);
			ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));
		} else {
			p = start_on_tty({framepack, "--progress"}, term, 2);
			put(p.in, "some");
			shown = read_until(term.master, "framepack: ");
			ASSERT_NE(shown.find("framepack: "), std::string::npos) << shown;
		}
		std::vector<std::string> lines = lines_after_interrupt(term, p, shown, "was sent\r\n");
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines.back(), "framepack: " + (file ? dir / "in" : std::string("standard input")) +
				": interrupted; not all of it was sent");
		EXPECT_EQ(lines[lines.size() - 2].find(" left"), std::string::npos) << lines[lines.size() - 2];
	}
}

// An empty file is all sent at once.
TEST(progress, framepack_empty_file_is_all_sent)
{
	tmpdir dir;
	spew(dir / "in", "");
	result r = run({framepack, "--progress", dir / "in"}, "");
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err.rfind("framepack: 0 B of 0 B sent (100%), ", 0), 0u) << r.err;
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
	ASSERT_TRUE(blocked_in(pack.pid, {SYS_write, SYS_ppoll}));
	kill(pack.pid, SIGUSR1);
	std::string said = err_line(pack);
	EXPECT_EQ(said.rfind("framepack: ", 0), 0u) << said;
	EXPECT_NE(said.find(" of 200.0 kB sent ("), std::string::npos) << said;
	EXPECT_NE(said.find(" left\n"), std::string::npos) << said;
	kill(cap.pid, SIGCONT);
	result p = finish(pack, "", 30);
	result c = finish(cap, "", 30);
	EXPECT_EQ(p.code, 0);
	EXPECT_EQ(p.err, "");
	EXPECT_EQ(c.code, 0) << c.err;
	EXPECT_EQ(slurp(dir / "copy"), content);
}

// SIGUSR1 while the very first write waits for room: answered at once, on
// a line of its own, ended on a terminal as anywhere. Asked again later,
// the time left is the share still to send times the time so far, not cut
// to whole multiples of it: here nearly twice the time so far.
TEST(progress, framepack_answers_usr1_before_the_first_write_is_done)
{
	tmpdir dir;
	bytes content = random_bytes(190000, 5);
	spew(dir / "in", content);
	pty screen;
	ASSERT_TRUE(make_raw(screen.slave));
	int fds[2];  // a pipe small before framepack writes a byte
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	int room = fcntl(fds[1], F_SETPIPE_SZ, 4096);
	ASSERT_GT(room, 0);
	if (room >= 65536)
		GTEST_SKIP() << "a pipe here is at least a page, and a page holds a whole piece of framepack's";
	proc p = start({framepack, dir / "in"}, dir.path, -1, fds[1], screen.slave);
	close(fds[1]);
	// Its answer: a whole line on the terminal.
	auto ask = [&] {
		kill(p.pid, SIGUSR1);
		EXPECT_TRUE(delivered(p.pid, SIGUSR1));
		std::string line = read_until(screen.master, "\n");
		EXPECT_EQ(line.empty() ? '?' : line.back(), '\n') << "no status line: " << line;
		return line;
	};
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));
	std::string shown = ask();
	EXPECT_EQ(shown.find("framepack: 0 B of 190.0 kB sent (0%), "), shown.find("framepack: ")) << shown;
	// The first 64 KiB piece taken, the second held up.
	bytes stream;
	char chunk[65536];
	while (stream.size() < 70000) {
		ssize_t k = read(fds[0], chunk, std::min(sizeof chunk, 70000 - stream.size()));
		ASSERT_GT(k, 0);
		stream.append(chunk, static_cast<std::size_t>(k));
	}
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));
	// Asked until two seconds have passed by framepack's own clock.
	double sent = 0;
	unsigned long pct = 0, em = 0, es = 0, lm = 0, ls = 0;
	for (int i = 0; i < 100 && em * 60 + es < 2; i++) {
		if (i > 0)
			usleep(100000);
		shown = ask();
		ASSERT_EQ(std::sscanf(shown.c_str() + shown.find("framepack: "),
				  "framepack: %lf kB of 190.0 kB sent (%lu%%), %*s %*s %lu:%lu, %lu:%lu left", &sent, &pct, &em, &es,
				  &lm, &ls),
			6)
			<< shown;
	}
	EXPECT_GT(sent, 60.0) << shown;
	EXPECT_LT(sent, 70.0) << shown;
	EXPECT_GE(em * 60 + es, 2u) << shown;
	EXPECT_GT(lm * 60 + ls, em * 60 + es) << shown;  // cut to one times: no more than the time so far
	for (ssize_t k; (k = read(fds[0], chunk, sizeof chunk)) > 0;)
		stream.append(chunk, static_cast<std::size_t>(k));
	close(fds[0]);
	result r = reap(p, 30);
	EXPECT_EQ(r.code, 0);
	result c = run({framecap, "--once", "copy"}, stream, dir.path);
	EXPECT_EQ(c.code, 0) << c.err;
	EXPECT_TRUE(slurp(dir / "copy") == content);
}

// SIGUSR1 that comes as framepack is about to wait for input: answered at
// once, not when input comes.
TEST(progress, framepack_answers_usr1_just_before_a_wait)
{
	proc p = start(with_faults("race=" + std::to_string(SIGUSR1), {framepack}));
	std::string said = err_line(p, 5);
	EXPECT_EQ(said.rfind("framepack: 0 B sent, ", 0), 0u) << said;
	result r = finish(p, "late");
	EXPECT_EQ(r.code, 0);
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
	std::vector<std::string> v = lines_of(r.err);
	ASSERT_GE(v.size(), 2u) << r.err;
	EXPECT_NE(v.front().find(" left"), std::string::npos) << v.front();
	EXPECT_EQ(v.back().rfind("framepack: 300.0 kB of 300.0 kB sent (100%), ", 0), 0u) << v.back();
	EXPECT_EQ(v.back().find(" left"), std::string::npos) << v.back();
}

}  // namespace
