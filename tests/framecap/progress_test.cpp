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

// ^C typed on the terminal of the status line: the terminal echoes it after
// the line, and what framecap writes as the run ends goes over it.
TEST(progress, a_keyboard_signal_leaves_no_mark)
{
	tmpdir dir;
	pty term;  // as it comes: it echoes ^C
	proc p = start_on_tty({framecap, "--progress", "--stats", "out"}, term, 2, dir.path);
	bytes payloads;
	put(p.in, datas(3, 1, 100, &payloads));
	std::string shown = read_until(term.master, "300 B written");
	ASSERT_NE(shown.find("300 B written"), std::string::npos) << shown;
	std::vector<std::string> lines = lines_after_interrupt(term, p, shown, "no TRAILER\r\n");
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines.back() + "\n", summary(3, 3, 300, 0, 0, false));
	EXPECT_EQ(lines[lines.size() - 2].rfind("framecap: 300 B written, 3 packets, ", 0), 0u) << lines[lines.size() - 2];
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
	bytes file = pkt(H, "", 0) + datas(10, 1, 100, &payloads) + pkt(T, "", 11);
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
		EXPECT_EQ(l.find("quiet 0:01"), std::string::npos) << "quiet only from two seconds on: " << l;
		std::size_t k = l.find(" kB/s");
		if (k != std::string::npos) {
			double rate = std::stod(l.substr(l.rfind(' ', k - 1) + 1));
			EXPECT_TRUE(rate >= 5 && rate <= 20) << l;  // 10, within a factor of two
		}
	}
	EXPECT_TRUE(quiet) << r.err;
}

// A file whose sender gave its size: the share written and the time left;
// under --each, which file. Without --once or --each as well.
TEST(progress, share_of_a_file_of_known_size)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(60000, 2));
	result pack = run({framepack, dir / "in"}, "");
	for (bool each : {true, false}) {
		proc p = start(each ? std::vector<std::string>{framecap, "--each", "--progress", "f"}
				    : std::vector<std::string>{framecap, "--progress", "f"},
			dir.path);
		trickle(p.in, pack.out);
		result r = finish(p);
		EXPECT_EQ(r.code, 0);
		bool share = false;
		for (const std::string &l : lines_of(r.err))
			share |= l.rfind(each ? "framecap: f.1: " : "framecap: ", 0) == 0 && l.find("%), ") != std::string::npos &&
				l.find(" left") != std::string::npos;
		EXPECT_TRUE(share) << r.err;
	}
}

// Bytes written are the file's: a HEADER's payload is not among them, nor
// is anything without an output file.
TEST(progress, bytes_written_are_the_files)
{
	tmpdir dir;
	bytes in = pkt(H, rep(100, 'h'), 0) + pkt(D, "0123456789", 1) + pkt(T, rep(50, 't'), 2) + "\n";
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

}  // namespace
