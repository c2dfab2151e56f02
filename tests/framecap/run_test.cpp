// How a run ends: --once, the time limit, and signals, whatever the capture
// is doing when they come.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace t;

namespace {


// --once ends the run at the first TRAILER, while the writer still holds the
// pipe open; the status says whether the file is whole.
struct once_case {
	const char *name;
	bytes in;
	bool closed;  // the writer closes the pipe after in
	int code;
	bytes file;
	const char *why;  // said of a file that is not whole
};

const once_case once_cases[] = {
	{"whole", pkt(H, "", 0) + pkt(D, "ab", 1) + pkt(D, "cd", 2) + pkt(T, "", 3) + pkt(D, "zz", 4),
		false, 0, "abcd", nullptr},
	{"missing_packet", pkt(H, "", 0) + pkt(D, "ab", 1) + pkt(D, "ef", 3) + pkt(T, "", 4), false, 3,
		"abef", "out of sequence"},
	{"missing_last_packet", pkt(H, "", 0) + pkt(D, "ab", 1) + pkt(T, "", 3), false, 3, "ab",
		"out of sequence"},
	{"key_in_carries_sequence", pkt(D, "ab", 1) + pkt(K, "k", 2) + pkt(T, "", 3), false, 0, "ab",
		nullptr},
	{"no_trailer", pkt(H, "", 0) + pkt(D, "ab", 1), true, 3, "ab", "no TRAILER"},
	{"nothing", "", true, 3, "", "no TRAILER"},
};

void PrintTo(const once_case &c, std::ostream *os)
{
	*os << c.name;
}

class once : public testing::TestWithParam<once_case> {};

TEST_P(once, ends_at_the_first_trailer)
{
	const once_case &c = GetParam();
	tmpdir dir;
	proc p = start({framecap, "--once", "out"}, dir.path);
	put(p.in, c.in);
	result r = c.closed ? finish(p, "", 10) : finish_open(p);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, c.code);
	// A file that is not whole is kept as its .part, if anything of it came.
	std::string kept = c.in.empty() ? "" : "; kept as out.part";
	EXPECT_EQ(r.err, c.why ? "framecap: out: incomplete, " + std::string(c.why) + kept + "\n" : "");
	EXPECT_EQ(slurp(dir / (c.why ? "out.part" : "out")), c.file);
	EXPECT_EQ(exists(dir / "out"), !c.why);
}

INSTANTIATE_TEST_SUITE_P(table, once, testing::ValuesIn(once_cases),
	[](const testing::TestParamInfo<once_case> &i) { return std::string(i.param.name); });

// An error outranks an incomplete capture.
TEST(once_errors, read_error_is_status_1)
{
	tmpdir dir;
	int d = open_fd(dir.path, O_RDONLY);
	proc p = start({framecap, "--once", "out"}, dir.path, d);
	close(d);
	result r = finish(p);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: standard input: Is a directory\nframecap: out: incomplete, no TRAILER\n");
	EXPECT_FALSE(exists(dir / "out") || exists(dir / "out.part")) << "nothing came: nothing is made";
}

// With no output file, what is not whole is standard input's.
TEST(once_errors, no_name_speaks_of_standard_input)
{
	result r = run({framecap, "--once"}, pkt(H, "", 0) + pkt(D, "ab", 1));
	EXPECT_EQ(r.code, 3);
	EXPECT_EQ(r.err, "framecap: standard input: incomplete, no TRAILER\n");
}

// The time limit, sent early: the run ends by SIGALRM as before, with the
// file and the log complete.
TEST(limit, alarm_ends_run_with_capture_safe)
{
	tmpdir dir;
	proc p = start({framecap, "-v", "out"}, dir.path);
	bytes payloads;
	put(p.in, datas(50, 1, 500, &payloads));
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(line(p), logline("DATA", 500, i + 1));
	kill(p.pid, SIGALRM);
	result r = finish_open(p);  // the writer is still there: only the alarm ends it
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGALRM);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(slurp(dir / "out"), payloads);
}

// --limit: the run ends by the time limit when it says, capture saved;
// also when the parent left the signal of the limit ignored.
TEST(limit, limit_option_sets_the_time)
{
	const std::vector<std::string> args = {framecap, "--limit", "1", "out"};
	for (const auto &how : {args, after("trap '' ALRM", args)}) {
		tmpdir dir;
		proc p = start(how, dir.path);
		put(p.in, pkt(D, "saved", 1));
		result r = finish_open(p);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.sig, SIGALRM);
		EXPECT_EQ(slurp(dir / "out"), "saved");
	}
}

// Without --limit, a run may take an hour; with it, what it says.
TEST(limit, an_hour_unless_said)
{
	tmpdir dir;
	result r = run(with_faults("alarms", {framecap, "out"}), "", dir.path);
	EXPECT_EQ(r.err, "faults: alarm 3600\n");
	r = run(with_faults("alarms", {framecap, "--limit", "5", "out"}), "", dir.path);
	EXPECT_EQ(r.err, "faults: alarm 5\n");
}

// The limit counts from the start, so an output FIFO that nobody opens does
// not hold the run up past it.
// --limit 0 means no limit, whatever alarm the parent left armed.
TEST(limit, zero_cancels_an_alarm_left_by_the_parent)
{
	tmpdir dir;
	proc p = start(with_faults("alarm=1", {framecap, "--limit", "0", "--idle", "2", "out"}), dir.path);
	result r = finish_open(p, pkt(D, "x", 1), 10);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(slurp(dir / "out"), "x");
}

TEST(limit, limit_covers_opening_the_output)
{
	tmpdir dir;
	ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
	proc p = start({framecap, "--limit", "1", "out"}, dir.path);
	result r = finish_open(p);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGALRM);
	EXPECT_EQ(r.err, "framecap: time limit of 1 second reached\n");
}

// The time limit while the log's reader has stopped reading for good: the
// run still ends by SIGALRM, with every packet handled so far in the file.
TEST(limit, alarm_ends_run_with_log_reader_stalled)
{
	tmpdir dir;
	bytes payloads;
	proc p = held_up(dir, quick_grace({framecap, "-v", "out"}), &payloads);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));  // on the full pipe
	kill(p.pid, SIGALRM);
	result r = reap(p, 30);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGALRM);
	expect_whole_packets(slurp(dir / "out"), payloads, 300, 300);
}

// A signal that ends the run while it is busy, here with a log reader that
// reads late: what was handled so far still reaches the file and the log,
// and the run ends by that signal.
class ending : public testing::TestWithParam<int> {};

TEST_P(ending, signal_mid_capture_saves_it_first)
{
	int sig = GetParam();
	if (emulated() && sig >= SIGRTMAX - 1)
		GTEST_SKIP() << "qemu-user keeps the last two signals for itself";
	tmpdir dir;
	bytes payloads;
	proc p = held_up(dir, {framecap, "-v", "out"}, &payloads);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));  // on the full pipe
	kill(p.pid, sig);
	result r = finish(p);

	EXPECT_EQ(r.sig, sig);
	EXPECT_EQ(r.err, "");
	bytes got = slurp(dir / "out");
	expect_whole_packets(got, payloads, 300, 300);
	EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), got.size() / 300);
}

// framecap --stats on a file of 400 DATA packets of 300 bytes, and SIGTERM
// as the Nth block of it is read.
result ended_at_read(const tmpdir &dir, int at, bytes &payloads)
{
	spew(dir / "in", datas(400, 1, 300, &payloads));
	int in = open_fd(dir / "in", O_RDONLY);
	proc p = start(with_faults("rdsig=" + std::to_string(SIGTERM) + "/" + std::to_string(at),
			       {framecap, "--stats", "out"}),
		dir.path, in);
	close(in);
	result r = finish(p);
	EXPECT_EQ(r.sig, SIGTERM) << "read " << at;
	return r;
}

// An ending signal that is already pending when a packet's payload reaches
// the edge of the output buffer: that packet still goes to the file whole,
// and the summary counts what the file holds. The signal comes as the Nth
// block of input is read; one of them holds the packet across the edge.
TEST(signals, packet_across_the_buffer_edge_goes_whole)
{
	for (int at = 1; at <= 9; at++) {
		tmpdir dir;
		bytes payloads;
		result r = ended_at_read(dir, at, payloads);
		bytes got = slurp(dir / "out");
		expect_whole_packets(got, payloads, 300, 300);
		EXPECT_NE(r.err.find(" " + std::to_string(got.size()) + " bytes written"), std::string::npos)
			<< "read " << at << ": " << r.err;
	}
}

// An ending signal as a block of a file is read whose last frame its edge
// cuts: the summary counts every byte read, that frame's as skipped.
TEST(signals, frame_cut_by_the_block_edge_is_counted_at_the_end)
{
	for (int at = 1; at <= 3; at++) {
		tmpdir dir;
		bytes payloads;
		result r = ended_at_read(dir, at, payloads);
		std::size_t framed = std::stoul(r.err.substr(r.err.find("framecap: ") + 10)) * 305;
		ASSERT_GT(at * block, framed);  // a frame is cut
		EXPECT_NE(r.err.find(" " + std::to_string(at * block - framed) + " bytes skipped"), std::string::npos)
			<< "read " << at << ": " << r.err;
	}
}

// An ending signal while a write waits on a reader that read a little and
// stopped: the run ends by that signal within the grace period, with every
// packet logged so far in the file, and the summary still comes.
class stalled_log : public testing::TestWithParam<int> {};

TEST_P(stalled_log, signal_ends_run_with_capture_saved)
{
	tmpdir dir;
	bytes payloads;
	proc p = held_up(dir, quick_grace({framecap, "-v", "--stats", "out"}), &payloads);
	std::size_t seen = read_some(p.out, 5000);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));  // part of a piece written
	kill(p.pid, GetParam());
	result r = reap(p, 20);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, GetParam());
	bytes got = slurp(dir / "out");
	expect_whole_packets(got, payloads, 300, seen / 30 * 300);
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
	proc p = held_up(dir, quick_grace({framecap, "out"}), &payloads);
	fcntl(reader, F_SETFL, 0);
	read_some(reader, 5000);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));
	kill(p.pid, GetParam());
	result r = reap(p, 20);
	close(reader);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, GetParam());
	EXPECT_EQ(r.err, "");  // no summary without --stats
}

// The summary that the handler writes, the save stuck, begins with the time
// as every line of --timestamps does.
TEST(signals, summary_of_a_stuck_save_has_its_time)
{
	tmpdir dir;
	bytes payloads;
	ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
	int reader = open_fd(dir / "out", O_RDONLY | O_NONBLOCK);
	proc p = held_up(dir, quick_grace({framecap, "--stats", "--timestamps", "out"}), &payloads);
	fcntl(reader, F_SETFL, 0);
	read_some(reader, 5000);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));
	kill(p.pid, SIGTERM);
	result r = reap(p, 20);
	close(reader);
	EXPECT_EQ(r.sig, SIGTERM);
	ASSERT_GT(r.err.size(), 25u) << r.err;
	EXPECT_TRUE(r.err[4] == '-' && r.err[10] == 'T' && r.err[19] == '.' && r.err[23] == 'Z' && r.err[24] == ' ')
		<< r.err;
	EXPECT_EQ(r.err.substr(25, 10), "framecap: ") << r.err;
	EXPECT_NE(r.err.find(" packets, "), std::string::npos) << r.err;
}

auto signal_name = [](const testing::TestParamInfo<int> &i) { return signame(i.param); };
INSTANTIATE_TEST_SUITE_P(signals, stalled_log, testing::Values(SIGTERM, SIGALRM), signal_name);
INSTANTIATE_TEST_SUITE_P(signals, stalled_fifo, testing::Values(SIGTERM, SIGALRM), signal_name);

// Every signal whose default action would end the run, the core-dumping
// ones among them.
INSTANTIATE_TEST_SUITE_P(signals, ending,
	testing::Values(SIGALRM, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR,
		SIGSTKFLT, SIGABRT, SIGRTMIN, SIGRTMAX),
	signal_name);

// A second signal during the save does not change how the run ends.
TEST(signals, first_signal_ends_the_run)
{
	tmpdir dir;
	bytes payloads;
	proc p = held_up(dir, quick_grace({framecap, "-v", "out"}), &payloads);
	read_some(p.out, 5000);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));
	kill(p.pid, SIGINT);
	ASSERT_TRUE(delivered(p.pid, SIGINT));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));  // in the save
	kill(p.pid, SIGTERM);
	result r = reap(p, 20);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGINT);
}

// A SIGUSR1 that comes while the save after an ending signal waits is
// answered: the last summary says where the run ended.
TEST(signals, usr1_during_the_save_is_answered)
{
	tmpdir dir;
	bytes payloads;
	proc p = held_up(dir, {framecap, "-v", "out"}, &payloads);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));
	kill(p.pid, SIGTERM);
	ASSERT_TRUE(delivered(p.pid, SIGTERM));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));  // in the save
	kill(p.pid, SIGUSR1);
	ASSERT_TRUE(delivered(p.pid, SIGUSR1));
	result r = finish(p);
	EXPECT_EQ(r.sig, SIGTERM);
	std::vector<std::string> v = lines_of(r.err);
	ASSERT_EQ(v.size(), 1u) << r.err;
	EXPECT_EQ(v[0].rfind("framecap: ", 0), 0u) << v[0];
	EXPECT_NE(v[0].find(" packets, "), std::string::npos) << v[0];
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

// The first ending signal arms the grace period itself: a write that began
// a moment after it came, on a reader that never reads, is broken by that
// alarm; the save then has its own, and the run ends by the signal.
TEST(signals, grace_alarm_breaks_a_write_begun_after_the_signal)
{
	tmpdir dir;
	bytes payloads;
	ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
	int reader = open_fd(dir / "out", O_RDONLY | O_NONBLOCK);
	ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
	proc p = held_up(dir, quick_grace(with_faults("sigwrite=" + std::to_string(SIGTERM), {framecap, "out"})),
		&payloads);
	result r = reap(p, 20);
	close(reader);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGTERM);
}

// The same for the open of an output FIFO that nobody reads.
TEST(signals, grace_alarm_breaks_an_open_begun_after_the_signal)
{
	tmpdir dir;
	ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
	proc p = start(quick_grace(with_faults("sigopen=" + std::to_string(SIGTERM), {framecap, "out"})), dir.path);
	result r = finish_open(p, "", 20);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGTERM);
}

// The thread that works out a file's digest takes no signal: one sent to the
// process as the capture is about to wait for input reaches the capture,
// and ends the run at once, not when the grace period's alarm comes.
TEST(signals, a_signal_is_not_taken_by_the_hasher)
{
	tmpdir dir;
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	put(fds[1], pkt(H, "size=3\n", 0) + pkt(D, "abc", 1));  // metadata: the hasher is at work
	proc p = start(with_faults("racekill=" + std::to_string(SIGTERM), {framecap, "--once", "out"}), dir.path,
		fds[0]);
	close(fds[0]);
	result r = reap(p, 4);
	close(fds[1]);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(slurp(dir / "out.part"), "abc");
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
	ASSERT_TRUE(delivered(p.pid, SIGINT));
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
	ASSERT_TRUE(blocked_in(p.pid, {SYS_openat}));
	kill(p.pid, SIGHUP);
	result r = finish(p, pkt(D, "x", 1), 10);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGHUP);
	EXPECT_EQ(r.err, "");
}

// The save is given its full grace: with the log's reader stalled for good,
// the run ends by the signal five seconds after it came, not sooner.
TEST(signals, save_has_five_seconds)
{
	tmpdir dir;
	bytes payloads;
	proc p = held_up(dir, {framecap, "-v", "out"}, &payloads);
	ASSERT_TRUE(blocked_in(p.pid, {SYS_write}));
	auto t0 = std::chrono::steady_clock::now();
	kill(p.pid, SIGTERM);
	result r = reap(p, 30);
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_GE(took, 4.9);
	expect_whole_packets(slurp(dir / "out"), payloads, 300, 300);
}

// Signals the parent left blocked are let in: the run still ends by them.
TEST(signals, blocked_by_the_parent_still_end_the_run)
{
	tmpdir dir;
	proc p = start(with_faults("block=" + std::to_string(SIGTERM), {framecap, "-v", "out"}), dir.path);
	put(p.in, pkt(D, "kept", 1));
	EXPECT_EQ(line(p), logline("DATA", 4, 1));
	kill(p.pid, SIGTERM);
	result r = finish_open(p);
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(slurp(dir / "out"), "kept");
}


// A signal that comes as the input ends ends the run by that signal, not
// with status 0: the end of input does not hide it.
TEST(signals, signal_as_the_input_ends_is_not_lost)
{
	tmpdir dir;
	bytes payloads;
	bytes in = datas(3, 1, 10, &payloads);
	result r = run(with_faults("eofsig=" + std::to_string(SIGTERM), {framecap, "out"}), in, dir.path);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(slurp(dir / "out"), payloads);
	// With nothing left to write at the end.
	r = run(with_faults("eofsig=" + std::to_string(SIGTERM), {framecap}), in, dir.path);
	EXPECT_EQ(r.sig, SIGTERM);
	// Or as the file is closed at the end, with or without a summary to say.
	for (bool stats : {false, true}) {
		std::vector<std::string> args = {framecap, "out2"};
		if (stats)
			args.insert(args.begin() + 1, "--stats");
		r = run(with_faults("closesig=" + std::to_string(SIGTERM), args), in, dir.path);
		EXPECT_EQ(r.sig, SIGTERM) << stats;
		EXPECT_EQ(slurp(dir / "out2"), payloads);
	}
}

}  // namespace
