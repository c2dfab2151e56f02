// Standard input: live, non-blocking, failing or closed.
#include "harness.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace t;

namespace {

// Each packet is in the log and the file as soon as its check byte is in,
// while the writer is still there.
TEST(input, live_pipe_is_handled_as_it_arrives)
{
	tmpdir dir;
	proc p = start({framecap, "-v", "out"}, dir.path);
	put(p.in, pkt(H, "", 0));
	EXPECT_EQ(line(p), logline("HEADER", 0, 0));
	put(p.in, pkt(D, "hello", 1));
	EXPECT_EQ(line(p), logline("DATA", 5, 1));
	EXPECT_TRUE(holds(dir / "out", "hello"));
	put(p.in, pkt(D, " world", 2));
	EXPECT_EQ(line(p), logline("DATA", 6, 2));
	EXPECT_TRUE(holds(dir / "out", "hello world"));
	result r = finish(p, pkt(T, "", 3));
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.out, logline("TRAILER", 0, 3));
	EXPECT_EQ(slurp(dir / "out"), "hello world");
}

// A non-blocking standard input is waited on, not taken for an error.
TEST(input, nonblocking_input_is_waited_on)
{
	tmpdir dir;
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	fcntl(fds[0], F_SETFL, O_NONBLOCK);
	proc p = start({framecap, "-v", "out"}, dir.path, fds[0]);
	close(fds[0]);
	put(fds[1], pkt(D, "one", 1));
	EXPECT_EQ(line(p), logline("DATA", 3, 1));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));
	put(fds[1], pkt(D, "two", 2));
	close(fds[1]);
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, logline("DATA", 3, 2));
	EXPECT_EQ(slurp(dir / "out"), "onetwo");
}

TEST(input, read_error_is_reported)
{
	tmpdir dir;
	int d = open_fd(dir.path.c_str(), O_RDONLY);
	proc p = start({framecap, "out"}, dir.path, d);
	close(d);
	result r = finish(p);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: standard input: Is a directory\n");
	EXPECT_TRUE(exists(dir / "out"));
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

// From a file, a frame cut by a block's edge waits for the next block;
// from a pipe it is framed across the two: the same file, log and words
// either way, up to a --once that ends at a TRAILER with more behind it.
TEST(input, a_file_reads_as_a_pipe_does)
{
	bytes payloads;
	bytes s = pkt(H, "", 0) + datas(40, 1, 300, &payloads) + pkt(T, "", 41) + datas(5, 42, 300, &payloads) + raw({0});
	ASSERT_GT(s.size(), block);
	for (const std::vector<std::string> &args :
		{std::vector<std::string>{framecap, "--once", "--stats", "out"}, {framecap, "-v", "--stats", "out"}}) {
		SCOPED_TRACE(args[1]);
		tmpdir piped, filed;
		result p = run(args, s, piped.path);
		result f = run_file(args, s, filed.path);
		EXPECT_EQ(f.code, p.code);
		EXPECT_EQ(f.err, p.err);
		EXPECT_EQ(f.out, p.out);
		EXPECT_EQ(slurp(filed / "out"), slurp(piped / "out"));
	}
}

// A closed standard descriptor is never handed to the output file.
TEST(input, closed_standard_descriptors_stay_apart_from_the_file)
{
	tmpdir dir;
	bytes payloads;
	bytes in = datas(3, 1, 10, &payloads);
	result r = run(after("exec >&-", {framecap, "-v", "out"}), in, dir.path);
	EXPECT_EQ(r.code, 1);  // a log with nowhere to go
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

}  // namespace
