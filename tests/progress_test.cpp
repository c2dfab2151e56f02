// --progress and SIGUSR1: the status line of a long transfer, on a
// terminal and elsewhere, for both programs.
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace t;

namespace {

constexpr int D = 0x20;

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
	ASSERT_TRUE(make_raw(screen.slave));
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
	EXPECT_NE(shown.find("framecap: 20.0 kB written, 50 packets, "), std::string::npos) << shown;
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// Whatever else goes to the terminal of the status line (the SIGUSR1
// summary, a file's line, a message) starts on a line of its own: the status
// line is erased first, not run into.
TEST(progress, other_lines_are_not_glued_onto_it)
{
	tmpdir dir;
	pty screen;
	ASSERT_TRUE(make_raw(screen.slave));
	bytes payloads;
	bytes file = pkt(0x00, "", 0) + datas(10, 1, 100, &payloads) + pkt(0x01, "", 11);
	proc p = start({framecap, "--each", "--stats", "--progress", "f"}, dir.path, -1, -1, screen.slave);
	trickle(p.in, file + file.substr(0, 400));
	kill(p.pid, SIGUSR1);
	ASSERT_TRUE(delivered(p.pid, SIGUSR1));
	trickle(p.in, file.substr(400));
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	std::string shown = drain_quiet(screen.master);
	for (std::size_t at = 1; (at = shown.find("framecap: ", at)) != std::string::npos; at++)
		EXPECT_TRUE(shown[at - 1] == '\r' || shown[at - 1] == '\n') << shown.substr(0, at + 10);
	EXPECT_NE(shown.find("framecap: f.1: 1000 bytes, whole"), std::string::npos) << shown;
	EXPECT_NE(shown.find("framecap: f.2: 1000 bytes, whole"), std::string::npos) << shown;
	EXPECT_NE(shown.find(", TRAILER seen"), std::string::npos) << shown;
}

// -v and --progress on one terminal: each log line starts a line of its
// own, the status line erased before it, not run into.
TEST(progress, log_and_status_line_share_a_terminal)
{
	tmpdir dir;
	pty screen;
	ASSERT_TRUE(make_raw(screen.slave));
	bytes payloads;
	proc p = start({framecap, "-v", "--progress", "out"}, dir.path, -1, screen.slave, screen.slave);
	const std::size_t n = 25;
	for (std::size_t i = 0; i < n; i++) {
		put(p.in, datas(1, static_cast<int>(i + 1), 100, &payloads));
		usleep(100000);
	}
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	std::string shown = drain_quiet(screen.master);
	std::size_t logged = 0;
	for (std::size_t at = 0; (at = shown.find("DATA length: ", at)) != std::string::npos; at++, logged++)
		EXPECT_TRUE(at == 0 || shown[at - 1] == '\n' || shown[at - 1] == '\r') << shown.substr(0, at + 13);
	EXPECT_EQ(logged, n);
	EXPECT_NE(shown.find("\rframecap: "), std::string::npos) << shown;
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
	std::vector<std::string> v = lines_of(r.err);
	ASSERT_GE(v.size(), 3u) << r.err;
	for (const std::string &l : v)
		EXPECT_EQ(l.rfind("framecap: ", 0), 0u) << l;
	EXPECT_EQ(r.err.back(), '\n');
	EXPECT_EQ(v.back().rfind("framecap: 2.0 kB written, 21 packets, 1 out of sequence, ", 0), 0u) << v.back();
}

// Input that never pauses, each read slow: the status line comes all the
// same, once a second and no more often.
TEST(progress, comes_once_a_second_while_input_never_pauses)
{
	tmpdir dir;
	bytes payloads;
	spew(dir / "in", datas(130, 1, 700, &payloads));  // ten reads of 300 ms
	auto begun = std::chrono::steady_clock::now();
	result r = run(with_faults("slowrd=300", after("exec < in", {framecap, "--progress", "out"})), "", dir.path);
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_TRUE(slurp(dir / "out") == payloads);
	std::vector<std::string> v = lines_of(r.err);
	EXPECT_GE(v.size(), 3u) << r.err;  // two on the way, and the last
	EXPECT_LE(static_cast<double>(v.size()), took + 1) << r.err;
}

// A signal that ends the run has the status line's last word said first;
// its rate is of what was read, whether or not a file is written.
TEST(progress, last_line_when_a_signal_ends_the_run)
{
	for (bool named : {true, false}) {
		SCOPED_TRACE(named ? "a file" : "no file");
		tmpdir dir;
		std::vector<std::string> args = {framecap, "--progress"};
		if (named)
			args.push_back("out");
		proc p = start(args, dir.path);
		put(p.in, pkt(D, "abc", 1));
		usleep(300000);
		kill(p.pid, SIGTERM);
		result r = finish_open(p);
		EXPECT_EQ(r.sig, SIGTERM);
		std::vector<std::string> v = lines_of(r.err);
		ASSERT_EQ(v.size(), 1u) << r.err;
		std::string said = std::string("framecap: ") + (named ? "3" : "0") + " B written, 1 packets, ";
		ASSERT_EQ(v[0].rfind(said, 0), 0u) << v[0];
		EXPECT_GT(std::stod(v[0].substr(said.size())), 0) << v[0];
		EXPECT_NE(v[0].find(" B/s, 0:00"), std::string::npos) << v[0];
	}
}

// The rate is that of the last few seconds, and a line gone quiet says for
// how long, rather than an average that sinks while nothing comes.
TEST(progress, quiet_input_says_so)
{
	tmpdir dir;
	bytes payloads;
	proc p = start({framecap, "--progress", "out"}, dir.path);
	trickle(p.in, datas(30, 1, 1000, &payloads));  // 10 kB/s for three seconds
	sleep(4);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	std::vector<std::string> v = lines_of(r.err);
	ASSERT_GE(v.size(), 5u) << r.err;
	bool quiet = false;
	for (const std::string &l : v) {
		EXPECT_LE(l.size(), 79u) << l;
		quiet |= l.find(", quiet 0:0") != std::string::npos;
		std::size_t k = l.find(" kB/s");
		if (k != std::string::npos) {
			double rate = std::stod(l.substr(l.rfind(' ', k - 1) + 1));
			EXPECT_TRUE(rate >= 5 && rate <= 20) << l;  // 10, within a factor of two
		}
	}
	EXPECT_TRUE(quiet) << r.err;
}

// A file whose sender gave its size: the share written and the time left;
// under --each, which file.
TEST(progress, share_of_a_file_of_known_size)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(60000, 2));
	result pack = run({framepack, dir / "in"}, "");
	proc p = start({framecap, "--each", "--progress", "f"}, dir.path);
	trickle(p.in, pack.out);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	bool share = false;
	for (const std::string &l : lines_of(r.err))
		share |= l.rfind("framecap: f.1: ", 0) == 0 && l.find("%), ") != std::string::npos &&
			l.find(" left") != std::string::npos;
	EXPECT_TRUE(share) << r.err;
}

// Bytes written are the file's: a HEADER's payload is not among them, nor
// is anything without an output file.
TEST(progress, bytes_written_are_the_files)
{
	tmpdir dir;
	bytes in = pkt(0x00, rep(100, 'h'), 0) + pkt(D, "0123456789", 1) + pkt(0x01, rep(50, 't'), 2) + "\n";
	for (bool named : {true, false}) {
		std::vector<std::string> args = {framecap, "--progress"};
		if (named)
			args.push_back("out");
		result r = run(args, in, dir.path);
		EXPECT_EQ(r.code, 0);
		std::vector<std::string> v = lines_of(r.err);
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(v.back().rfind(named ? "framecap: 10 B written, 3 packets, " : "framecap: 0 B written, 3 packets, ", 0),
			0u)
			<< v.back();
	}
}

// An empty file is all sent at once.
TEST(progress, framepack_empty_file_is_all_sent)
{
	tmpdir dir;
	spew(dir / "in", "");
	result r = run({framepack, "--progress", dir / "in"}, "");
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err.rfind("framepack: 0 of 0 bytes sent (100%), ", 0), 0u) << r.err;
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
	auto begun = std::chrono::steady_clock::now();
	proc p = start({framepack, dir / "in"}, dir.path, -1, fds[1], screen.slave);
	close(fds[1]);
	auto ask = [&] {
		kill(p.pid, SIGUSR1);
		EXPECT_TRUE(delivered(p.pid, SIGUSR1));
		pollfd f = {screen.master, POLLIN, 0};
		EXPECT_EQ(poll(&f, 1, 5000), 1) << "no status line";
		usleep(100000);
		char buf[512];
		ssize_t n = read(screen.master, buf, sizeof buf);
		return std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
	};
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));
	std::string shown = ask();
	EXPECT_EQ(shown.find("framepack: 0 of 190000 bytes sent (0%), "), shown.find("framepack: ")) << shown;
	EXPECT_EQ(shown.back(), '\n') << shown;
	// The first 64 KiB piece taken, the second held up.
	bytes stream;
	char chunk[65536];
	while (stream.size() < 70000) {
		ssize_t k = read(fds[0], chunk, std::min(sizeof chunk, 70000 - stream.size()));
		ASSERT_GT(k, 0);
		stream.append(chunk, static_cast<std::size_t>(k));
	}
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));
	std::this_thread::sleep_until(begun + std::chrono::milliseconds(2300));
	shown = ask();
	unsigned long sent = 0, pct = 0, em = 0, es = 0, lm = 0, ls = 0;
	ASSERT_EQ(std::sscanf(shown.c_str() + shown.find("framepack: "), "framepack: %lu of 190000 bytes sent (%lu%%), %*s %*s %lu:%lu, %lu:%lu left",
			  &sent, &pct, &em, &es, &lm, &ls),
		6)
		<< shown;
	EXPECT_GT(sent, 60000u) << shown;
	EXPECT_LT(sent, 70000u) << shown;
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
	proc errs = {p.pid, -1, p.err, -1};
	std::string said = line(errs, 5);
	EXPECT_EQ(said.rfind("framepack: 0 bytes sent, ", 0), 0u) << said;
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
	EXPECT_EQ(v.back().rfind("framepack: 300000 of 300000 bytes sent (100%), ", 0), 0u) << v.back();
	EXPECT_EQ(v.back().find(" left"), std::string::npos) << v.back();
}

}  // namespace
