// The output file and the log: opening, refusing, writing, failing.
#include "harness.h"

#include <algorithm>
#include <random>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace t;

namespace {


TEST(output, unopenable_path_fails_before_reading_input)
{
	tmpdir dir;
	// Standard input stays open and silent: a program that read it before
	// opening the file would hang here.
	proc p = start({framecap, "-v", "-p", "missing", "f"}, dir.path);
	result r = finish_open(p);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: missing: No such file or directory\n");
	EXPECT_EQ(r.out, "");

	p = start({framecap, "."}, dir.path);
	r = finish_open(p);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: .: Is a directory\n");
}

TEST(output, input_file_is_not_emptied)
{
	tmpdir dir;
	bytes stream = pkt(D, "keep me", 1);
	spew(dir / "cap", stream);
	int in = open_fd((dir / "cap").c_str(), O_RDONLY);
	proc p = start({framecap, "-p", dir.path, "cap"}, ".", in);
	close(in);
	result r = finish(p);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: " + (dir / "cap") + ": input file is output file\n");
	EXPECT_EQ(slurp(dir / "cap"), stream);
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

// The output may not be the very file, pipe or socket that another stream of
// the run reads or writes: the capture would be emptied, mixed with a log or
// a message, or fed back into its own input. Devices are not files:
// /dev/null may be all of them at once.
struct same_case {
	const char *name;
	const char *pre;  // the shell's redirections before framecap runs
	std::vector<std::string> args;
	int code;
	std::string err;  // on the test's own standard error pipe
	bytes out;        // on its standard output pipe
	bytes cap;        // what cap holds after; "old" before
};

const same_case same_cases[] = {
	{"standard_error_appends_to_it", "exec 2>>cap", {"--stats", "cap"}, 1, "", "",
		"oldframecap: cap: output file is standard error\n"},
	{"standard_error_is_it_without_stats", "exec 2>cap", {"cap"}, 1, "", "",
		"framecap: cap: output file is standard error\n"},
	{"input_pipe", ":", {"/dev/stdin"}, 1, "framecap: /dev/stdin: input file is output file\n", "", "old"},
	{"log_pipe", ":", {"-v", "/dev/stdout"}, 1, "framecap: /dev/stdout: output file is standard output\n", "",
		"old"},
	{"json_log_pipe", ":", {"--json", "/dev/stdout"}, 1, "framecap: /dev/stdout: output file is standard output\n", "",
		"old"},
	{"output_pipe_without_log", ":", {"/dev/stdout"}, 0, "", "x", "old"},
	{"dev_null_everywhere", "exec </dev/null >/dev/null 2>/dev/null", {"-v", "--stats", "/dev/null"}, 0, "", "",
		"old"},
};

void PrintTo(const same_case &c, std::ostream *os)
{
	*os << c.name;
}

class same_object : public testing::TestWithParam<same_case> {};

TEST_P(same_object, as_output_is_refused_unless_a_device)
{
	const same_case &c = GetParam();
	tmpdir dir;
	spew(dir / "cap", "old");
	std::vector<std::string> args = {framecap};
	args.insert(args.end(), c.args.begin(), c.args.end());
	proc p = start(after(c.pre, args), dir.path);
	result r = finish(p, pkt(D, "x", 1), 10);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, c.code);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(slurp(dir / "cap"), c.cap);
}

INSTANTIATE_TEST_SUITE_P(table, same_object, testing::ValuesIn(same_cases),
	[](const testing::TestParamInfo<same_case> &i) { return std::string(i.param.name); });

// A close of the output file that fails is an error like a failed write.
TEST(output, failed_close_is_reported)
{
	tmpdir dir;
	result r = run(with_faults("eclose", {framecap, "out"}), pkt(D, "x", 1), dir.path);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: out: Input/output error\n");
	EXPECT_EQ(slurp(dir / "out"), "x");
}

TEST(output, longer_old_file_is_replaced)
{
	tmpdir dir;
	spew(dir / "out", rep(100000, 'o'));
	result r = run({framecap, "out"}, pkt(D, "new", 1), dir.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(slurp(dir / "out"), "new");
}

TEST(output, full_device_fails_loudly)
{
	bytes payloads;
	bytes in = datas(200, 1, 700, &payloads);
	result r = run({framecap, "/dev/full"}, in);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: /dev/full: No space left on device\n");

	// With -v the log goes on to the end; the status still tells.
	r = run({framecap, "-v", "/dev/full"}, in);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: /dev/full: No space left on device\n");
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200);

	// A single small packet fails at the final flush.
	r = run({framecap, "/dev/full"}, pkt(D, "x", 1));
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: /dev/full: No space left on device\n");

	// And at the close made by a TRAILER packet.
	r = run({framecap, "/dev/full"}, pkt(D, "x", 1) + pkt(T, "", 2) + pkt(D, "y", 3));
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: /dev/full: No space left on device\n");
}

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

// With the output file gone and no -v there is nothing left to do: framecap
// says so and stops, though the writer keeps standard input open; whether
// the file failed as it was written or as it was opened.
TEST(output, failed_file_without_log_ends_at_once)
{
	struct fail_case {
		std::vector<std::string> args;
		std::string err;
	};
	for (const fail_case &c : {
		     fail_case{{framecap, "/dev/full"}, "framecap: /dev/full: No space left on device\n"},
		     fail_case{with_faults("openerr=1", {framecap, "--once", "f"}), "framecap: f.part: Permission denied\n"},
	     }) {
		SCOPED_TRACE(c.err);
		tmpdir dir;
		proc p = start(c.args, dir.path);
		result r = finish_open(p, pkt(H, "", 0) + pkt(D, "x", 1));
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, c.err);
	}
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
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	fcntl(fds[1], F_SETFL, O_NONBLOCK);
	proc p = held_up(dir, {framecap, "-v", "out"}, &payloads, fds[1]);
	close(fds[1]);
	std::string log = read_slowly(fds[0], 200);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4000);
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// Writes that come back short or not at all, and reads that must be asked
// again, change nothing in what is captured.
class flaky : public testing::TestWithParam<const char *> {};

TEST_P(flaky, capture_is_exact)
{
	tmpdir dir;
	bytes payloads;
	bytes in = pkt(H, "", 0) + datas(300, 1, 500, &payloads) + pkt(T, "", 301 & 0xFF);
	result want = run({framecap, "-v", "out"}, in, dir.path);
	ASSERT_EQ(slurp(dir / "out"), payloads);

	tmpdir other;
	result r = run(with_faults(GetParam(), {framecap, "-v", "out"}), in, other.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, want.out);
	EXPECT_EQ(slurp(other / "out"), payloads);
}

INSTANTIATE_TEST_SUITE_P(faults, flaky, testing::Values("short", "eintr", "eagain", "short,eintr,eagain"),
	[](const testing::TestParamInfo<const char *> &i) {
		std::string s = i.param;
		std::replace(s.begin(), s.end(), ',', '_');
		return s;
	});

TEST(log, reader_gone_ends_log_not_capture)
{
	tmpdir dir;
	bytes payloads;
	bytes in = pkt(H, "", 0) + datas(3000, 1, 300, &payloads) + pkt(T, "", 3001 & 0xFF);
	proc p = start({framecap, "-v", "out"}, dir.path);
	close(p.out);  // like `| head -0`
	p.out = -1;
	result r = finish(p, in);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// A log asked for with standard output closed is an error, not a log to
// /dev/null; the capture goes on.
TEST(log, closed_standard_output_is_an_error)
{
	tmpdir dir;
	result r = run(after("exec >&-", {framecap, "-v", "out"}), pkt(D, "x", 1), dir.path);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: standard output: Bad file descriptor\n");
	EXPECT_EQ(slurp(dir / "out"), "x");
}

TEST(log, failing_log_is_reported_once_and_capture_goes_on)
{
	tmpdir dir;
	bytes payloads;
	bytes in = datas(3000, 1, 300, &payloads);
	int full = open_fd("/dev/full", O_WRONLY);
	proc p = start({framecap, "-v", "out"}, dir.path, -1, full);
	close(full);
	result r = finish(p, in);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: standard output: No space left on device\n");
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// The log's lines, long ones and short, tens of thousands of them, read from
// a file so that nothing is written out between them until the buffer is
// full: every line is whole and in order, wherever the buffer's edge falls.
TEST(log, lines_of_every_length_fill_the_buffer_exactly)
{
	tmpdir dir;
	bytes in;
	std::string want;
	int prev = 0;
	std::mt19937 g(11);
	auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
	for (int i = 0; i < 20000; i++) {
		// Lengths of one, two and three digits; check bytes of three, mostly
		// out of sequence.
		int digits = pick(1, 3);
		auto len = static_cast<std::size_t>(digits == 1 ? pick(0, 9) : digits == 2 ? pick(10, 99) : pick(100, 140));
		int check = pick(100, 255);
		in += pkt(D, rep(len, 'a' + i % 26), check);
		want += logline("DATA", len, check);
		if (check != (prev + 1) % 256)
			want += oos((prev + 1) % 256, check);
		prev = check;
	}
	spew(dir / "in", in);
	int fd = open_fd(dir / "in", O_RDONLY);
	proc p = start({framecap, "-v", "out"}, dir.path, fd);
	close(fd);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == want) << "the log differs";
}

}  // namespace
