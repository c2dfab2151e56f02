// When the world misbehaves: readers that stall, signals at bad moments,
// writes that fail or come back short, descriptors closed or non-blocking.
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace t;

namespace {

constexpr int D = 0x20;

// Read about n bytes from fd, then stop reading: a reader that stalls.
std::size_t read_some(int fd, std::size_t n)
{
	std::size_t got = 0;
	char buf[4096];
	while (got < n) {
		ssize_t k = read(fd, buf, std::min(sizeof buf, n - got));
		if (k <= 0)
			break;
		got += static_cast<std::size_t>(k);
	}
	return got;
}

// Everything on fd to its end, read by a reader that pauses after each piece.
std::string read_slowly(int fd, useconds_t pause)
{
	std::string s;
	char buf[4096];
	for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) {
		s.append(buf, static_cast<std::size_t>(k));
		usleep(pause);
	}
	close(fd);
	return s;
}

// The file holds the first packets of payloads, whole ones, and at least min
// bytes of them.
void expect_prefix(const bytes &got, const bytes &payloads, std::size_t len, std::size_t min)
{
	EXPECT_GE(got.size(), min);
	EXPECT_EQ(got.size() % len, 0u);
	EXPECT_EQ(got, payloads.substr(0, got.size()));
}

// 4000 DATA packets of 300 bytes in a file, for framecap's standard input.
int big_input(const tmpdir &dir, bytes *payloads)
{
	spew(dir / "in", datas(4000, 1, 300, payloads));
	return open_fd(dir / "in", O_RDONLY);
}

// An ending signal while a write waits on a reader that read a little and
// stopped: the run ends by that signal within the grace period, with every
// packet logged so far in the file, and the summary still comes.
class stalled_log : public testing::TestWithParam<int> {};

TEST_P(stalled_log, signal_ends_run_with_capture_saved)
{
	tmpdir dir;
	bytes payloads;
	int in = big_input(dir, &payloads);
	proc p = start({framecap, "-v", "--stats", "out"}, dir.path, in);
	close(in);
	std::size_t seen = read_some(p.out, 5000);
	usleep(300000);  // by now it waits in a write, part of a piece written
	kill(p.pid, GetParam());
	result r = reap(p, 20);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, GetParam());
	bytes got = slurp(dir / "out");
	expect_prefix(got, payloads, 300, seen / 30 * 300);
	EXPECT_NE(r.err.find(" DATA, " + std::to_string(got.size()) + " bytes written, "), std::string::npos)
		<< r.err;
}

// The same with a FIFO as the output file, whose reader stopped: nothing can
// be saved there, but the run still ends by the signal.
class stalled_fifo : public testing::TestWithParam<int> {};

TEST_P(stalled_fifo, signal_ends_run)
{
	tmpdir dir;
	bytes payloads;
	ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
	int reader = open_fd(dir / "out", O_RDONLY | O_NONBLOCK);
	int in = big_input(dir, &payloads);
	proc p = start({framecap, "out"}, dir.path, in);
	close(in);
	fcntl(reader, F_SETFL, 0);
	read_some(reader, 5000);
	usleep(300000);
	kill(p.pid, GetParam());
	result r = reap(p, 20);
	close(reader);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, GetParam());
}

auto signal_name = [](const testing::TestParamInfo<int> &i) { return signame(i.param); };
INSTANTIATE_TEST_SUITE_P(signals, stalled_log, testing::Values(SIGTERM, SIGALRM), signal_name);
INSTANTIATE_TEST_SUITE_P(signals, stalled_fifo, testing::Values(SIGTERM, SIGALRM), signal_name);

// A second signal during the save does not change how the run ends.
TEST(signals, first_signal_ends_the_run)
{
	tmpdir dir;
	bytes payloads;
	int in = big_input(dir, &payloads);
	proc p = start({framecap, "-v", "out"}, dir.path, in);
	close(in);
	read_some(p.out, 5000);
	usleep(300000);
	kill(p.pid, SIGINT);
	usleep(200000);
	kill(p.pid, SIGTERM);
	result r = reap(p, 20);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGINT);
}

// A signal that comes just before framecap goes to sleep waiting for input
// ends the run at once: the look at the signal and the wait are one step.
// The fault library raises it at the last moment before the wait, every time.
TEST(signals, signal_just_before_the_wait_is_not_lost)
{
	tmpdir dir;
	proc p = start(with_faults("race=" + std::to_string(SIGTERM), {framecap, "out"}), dir.path);
	result r = finish_open(p, "", 3);  // well inside the grace period
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_TRUE(exists(dir / "out"));
}

// A background job's SIGINT is ignored, and stays ignored.
TEST(signals, ignored_interrupt_stays_ignored)
{
	tmpdir dir;
	bytes payloads;
	proc p = start(after("trap '' INT", {framecap, "-v", "out"}), dir.path);
	put(p.in, datas(3, 1, 10, &payloads));
	EXPECT_EQ(line(p), logline("DATA", 10, 1));
	kill(p.pid, SIGINT);
	usleep(100000);
	result r = finish(p, datas(2, 4, 10, &payloads));
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// An output FIFO that nobody opens: the wait in open is broken by a signal.
TEST(signals, open_of_a_fifo_without_reader_ends_by_signal)
{
	tmpdir dir;
	ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
	proc p = start({framecap, "out"}, dir.path);
	usleep(200000);
	kill(p.pid, SIGHUP);
	result r = finish(p, pkt(D, "x", 1), 10);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGHUP);
	EXPECT_EQ(r.err, "");
}

// Writes that come back short or not at all, and reads that must be asked
// again, change nothing in what is captured.
class flaky : public testing::TestWithParam<const char *> {};

TEST_P(flaky, capture_is_exact)
{
	tmpdir dir;
	bytes payloads;
	bytes in = pkt(0x00, "", 0) + datas(300, 1, 500, &payloads) + pkt(0x01, "", 301 & 0xFF);
	result want = run({framecap, "-v", "out"}, in, dir.path);
	ASSERT_EQ(slurp(dir / "out"), payloads);

	tmpdir other;
	result r = run(with_faults(GetParam(), {framecap, "-v", "out"}), in, other.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, want.out);
	EXPECT_EQ(slurp(other / "out"), payloads);
}

TEST_P(flaky, framepack_stream_is_exact)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(100000, 3));
	result want = run({framepack, "-s", "100", dir / "in"}, "");
	result r = run(with_faults(GetParam(), {framepack, "-s", "100", dir / "in"}), "");
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, want.out);
}

INSTANTIATE_TEST_SUITE_P(faults, flaky, testing::Values("short", "eintr", "eagain", "short,eintr,eagain"),
	[](const testing::TestParamInfo<const char *> &i) {
		std::string s = i.param;
		std::replace(s.begin(), s.end(), ',', '_');
		return s;
	});

// A write that fails for good is reported; what came before it is kept.
TEST(output, failed_write_is_reported_and_the_rest_kept)
{
	tmpdir dir;
	bytes payloads;
	result r = run(with_faults("eio=3", {framecap, "out"}), datas(1000, 1, 700, &payloads), dir.path);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: out: Input/output error\n");
	bytes got = slurp(dir / "out");
	EXPECT_GT(got.size(), 0u);
	EXPECT_LT(got.size(), payloads.size());
	EXPECT_EQ(got, payloads.substr(0, got.size()));
}

// A file-size limit makes the write fail, reported like any other.
TEST(output, file_size_limit_is_an_error_not_a_death)
{
	tmpdir dir;
	bytes payloads;
	result r = run(after("ulimit -f 100", {framecap, "out"}), datas(1000, 1, 700, &payloads), dir.path);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: out: File too large\n");
	bytes got = slurp(dir / "out");
	EXPECT_GT(got.size(), 0u);
	EXPECT_EQ(got, payloads.substr(0, got.size()));
}

TEST(output, longer_old_file_is_replaced)
{
	tmpdir dir;
	spew(dir / "out", rep(100000, 'o'));
	result r = run({framecap, "out"}, pkt(D, "new", 1), dir.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(slurp(dir / "out"), "new");
}

// The log going into the output file would spoil the capture.
TEST(output, log_into_the_output_file_is_refused)
{
	tmpdir dir;
	spew(dir / "cap", "old");
	int fd = open_fd(dir / "cap", O_WRONLY | O_APPEND);
	proc p = start({framecap, "-v", "cap"}, dir.path, -1, fd);
	close(fd);
	result r = finish_open(p);  // refused before any input is read
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: cap: output file is standard output\n");
	EXPECT_EQ(slurp(dir / "cap"), "old");

	// Without -v nothing goes to standard output: no harm.
	fd = open_fd(dir / "cap", O_WRONLY | O_APPEND);
	p = start({framecap, "cap"}, dir.path, -1, fd);
	close(fd);
	r = finish(p, pkt(D, "x", 1));
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(slurp(dir / "cap"), "x");
}

// With the output file gone and no -v there is nothing left to do: framecap
// says so and stops, though the writer keeps standard input open.
TEST(output, failed_file_without_log_ends_at_once)
{
	proc p = start({framecap, "/dev/full"});
	result r = finish_open(p, pkt(D, "x", 1));
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: /dev/full: No space left on device\n");
}

// The same when the file failed first and the log's reader then went away.
TEST(output, failed_file_then_lost_log_ends_at_once)
{
	proc p = start({framecap, "-v", "/dev/full"});
	put(p.in, pkt(D, "x", 1));
	EXPECT_EQ(line(p), logline("DATA", 1, 1));
	close(p.out);
	p.out = -1;
	result r = finish_open(p, pkt(D, "y", 2));
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: /dev/full: No space left on device\n");
}

// A non-blocking log pipe with a slow reader: every line arrives.
TEST(output, nonblocking_log_is_waited_on)
{
	tmpdir dir;
	bytes payloads;
	int in = big_input(dir, &payloads);
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	fcntl(fds[1], F_SETFL, O_NONBLOCK);
	proc p = start({framecap, "-v", "out"}, dir.path, in, fds[1]);
	close(in);
	close(fds[1]);
	std::string log = read_slowly(fds[0], 200);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4000);
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// A read error before anything was written out: the packets read before it
// are in the file and the log all the same.
TEST(input, read_error_saves_what_came_before)
{
	tmpdir dir;
	bytes payloads;
	spew(dir / "in", datas(20, 1, 100, &payloads));
	int in = open_fd(dir / "in", O_RDONLY);
	proc p = start(with_faults("rdeio=2", {framecap, "-v", "out"}), dir.path, in);
	close(in);
	result r = finish(p);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: standard input: Input/output error\n");
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20);
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// A closed standard descriptor is never handed to the output file.
TEST(input, closed_standard_descriptors_stay_apart_from_the_file)
{
	tmpdir dir;
	bytes payloads;
	bytes in = datas(3, 1, 10, &payloads);
	result r = run(after("exec >&-", {framecap, "-v", "out"}), in, dir.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(slurp(dir / "out"), payloads) << "the log went into the file";

	r = run(after("exec <&-", {framecap, "out"}), in, dir.path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), "");

	int d = open_fd(dir.path, O_RDONLY);  // reading it fails
	proc p = start(after("exec 2>&-", {framecap, "out"}), dir.path, d);
	close(d);
	r = finish(p);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(slurp(dir / "out"), "") << "the message went into the file";
}

// framepack reading its own output would fill the disk.
TEST(framepack, input_file_is_output_file)
{
	tmpdir dir;
	spew(dir / "f", "content");
	ASSERT_EQ(link((dir / "f").c_str(), (dir / "g").c_str()), 0);
	struct named {
		std::vector<std::string> args;
		const char *in;  // standard input, a file in dir, or nullptr
		const char *what;
	};
	const named cases[] = {
		{{framepack, "f"}, nullptr, "f"},
		{{framepack, "g"}, nullptr, "g"},
		{{framepack, "/dev/stdin"}, "f", "/dev/stdin"},
		{{framepack}, "f", "standard input"},
		{{framepack, "-"}, "f", "standard input"},
	};
	for (const named &c : cases) {
		SCOPED_TRACE(c.what);
		int out = open_fd(dir / "f", O_WRONLY | O_APPEND);
		int in = c.in ? open_fd(dir / c.in, O_RDONLY) : -1;
		proc p = start(c.args, dir.path, in, out);
		close(out);
		if (in >= 0)
			close(in);
		result r = finish(p, "", 10);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, "framepack: " + std::string(c.what) + ": input file is output file\n");
		EXPECT_EQ(slurp(dir / "f"), "content");
	}
}

TEST(framepack, reader_gone_with_sigpipe_ignored_is_quiet)
{
	proc p = start(after("trap '' PIPE", {framepack}));
	close(p.out);
	p.out = -1;
	result r = finish(p, random_bytes(1 << 20, 7));
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "");
}

// Non-blocking pipes on both sides of framepack, with a slow reader.
TEST(framepack, nonblocking_pipes_are_waited_on)
{
	bytes content = random_bytes(300000, 5);
	result want = run({framepack}, content);
	int in[2], out[2];
	ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	fcntl(in[0], F_SETFL, O_NONBLOCK);
	fcntl(out[1], F_SETFL, O_NONBLOCK);
	proc p = start({framepack}, ".", in[0], out[1]);
	close(in[0]);
	close(out[1]);
	std::thread writer([&] {
		for (std::size_t at = 0; at < content.size(); at += 1000) {
			if (write(in[1], content.data() + at, std::min<std::size_t>(1000, content.size() - at)) < 0 &&
				errno != EAGAIN)
				break;  // framepack died; the checks below say so
			usleep(100);
		}
		close(in[1]);
	});
	std::string got = read_slowly(out[0], 100);
	writer.join();
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	tmpdir dir;
	result cap = run({framecap, "copy"}, got, dir.path);
	EXPECT_EQ(cap.code, 0);
	EXPECT_EQ(slurp(dir / "copy"), content);
}

}  // namespace
