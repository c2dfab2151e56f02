// What framecap says it captured: the summary of --stats and SIGUSR1.
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace t;

namespace {


struct stats_case {
	const char *name;
	bytes in;
	std::string line;
};

const stats_case stats_cases[] = {
	{"clean", pkt(H, "", 0) + pkt(D, "abc", 1) + pkt(D, "de", 2) + pkt(T, "", 3) + raw({0}),
		summary(4, 2, 5, 0, 1, true)},
	{"empty", "", summary(0, 0, 0, 0, 0, false)},
	{"junk_only", "no packets here\xF0", summary(0, 0, 0, 0, 16, false)},
	{"junk_between", "ab" + pkt(D, "x", 1) + "cde" + pkt(D, "y", 2), summary(2, 2, 2, 0, 5, false)},
	{"types_above_50_skipped", raw({0xF0, 0x33, 0xF0, 0x20, 0x00, 0x06, 'x', 0x01}), summary(1, 1, 1, 0, 2, false)},
	{"dropped_for_length", raw({0xF0, 0x20, 0x00, 0x04, 'a'}) + pkt(D, "ok", 1), summary(1, 1, 2, 0, 5, false)},
	{"dropped_low_byte_starts_frame", raw({0xF0, 0x20, 0xF0, 0xF0, 0x20, 0x00, 0x06, 'z', 0x01}),
		summary(1, 1, 1, 0, 3, false)},
	{"ignored_type_counts_as_packet", pkt(2, "xyz", 0) + pkt(D, "d", 1), summary(2, 1, 1, 0, 0, false)},
	{"cut_final_frame", pkt(D, "a", 1) + raw({0xF0, 0x20, 0x00, 0x09, 'p', 'q'}), summary(1, 1, 1, 0, 6, false)},
	{"cut_before_check_byte", pkt(D, "a", 1) + raw({0xF0, 0x20, 0x00, 0x06, 'b'}), summary(1, 1, 1, 0, 5, false)},
	{"sequence_break", pkt(D, "a", 1) + pkt(D, "b", 5) + pkt(T, "", 7) + pkt(K, "", 9),
		summary(4, 2, 2, 2, 0, true)},
	{"data_after_trailer", pkt(D, "ab", 1) + pkt(T, "", 2) + pkt(D, "cd", 3) + pkt(T, "", 4),
		summary(4, 2, 2, 0, 0, true)},
	// Figures of three digits and of four, where the way they are written
	// changes.
	{"figures_999", rep(999, 'j') + pkt(D, rep(767, 'a'), 1) + pkt(D, rep(232, 'b'), 2),
		summary(2, 2, 999, 0, 999, false)},
	{"figures_1000", rep(1000, 'j') + pkt(D, rep(767, 'a'), 1) + pkt(D, rep(233, 'b'), 2),
		summary(2, 2, 1000, 0, 1000, false)},
	{"figures_1001", rep(1001, 'j') + pkt(D, rep(767, 'a'), 1) + pkt(D, rep(234, 'b'), 2),
		summary(2, 2, 1001, 0, 1001, false)},
};

void PrintTo(const stats_case &c, std::ostream *os)
{
	*os << c.name;
}

class stats : public testing::TestWithParam<stats_case> {};

TEST_P(stats, summary_at_the_end)
{
	const stats_case &c = GetParam();
	tmpdir dir;
	result r = run({framecap, "--stats", "out"}, c.in, dir.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, c.line);
	EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(table, stats, testing::ValuesIn(stats_cases),
	[](const testing::TestParamInfo<stats_case> &i) { return std::string(i.param.name); });

// Bytes written are those that reached the file, not those accepted.
TEST(stats, written_means_reached_the_file)
{
	result r = run({framecap, "--stats"}, pkt(D, "abc", 1));
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, summary(1, 1, 0, 0, 0, false));

	r = run({framecap, "-v", "--stats", "/dev/full"}, pkt(D, "abc", 1) + pkt(D, "de", 2));
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: /dev/full: No space left on device\n" + summary(2, 2, 0, 0, 0, false));
}

// A summary that cannot be written is an error, as a log line is.
TEST(stats, unwritable_summary_is_status_1)
{
	tmpdir dir;
	result r = run(after("exec 2>/dev/full", {framecap, "--stats", "out"}), pkt(D, "x", 1), dir.path);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(slurp(dir / "out"), "x");
}

// SIGUSR1 asks for the figures so far; the capture goes on. A frame under
// way is not counted as skipped.
TEST(usr1, prints_figures_and_goes_on)
{
	tmpdir dir;
	proc p = start({framecap, "-v", "out"}, dir.path);
	bytes next = pkt(D, "two", 2);
	put(p.in, "jj" + pkt(D, "one", 1) + next.substr(0, 5));
	EXPECT_EQ(line(p), logline("DATA", 3, 1));
	kill(p.pid, SIGUSR1);
	EXPECT_EQ(err_line(p), summary(1, 1, 3, 0, 2, false));
	put(p.in, next.substr(5));
	EXPECT_EQ(line(p), logline("DATA", 3, 2));
	kill(p.pid, SIGUSR1);
	EXPECT_EQ(err_line(p), summary(2, 2, 6, 0, 2, false));
	result r = finish(p, pkt(T, "", 3));
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.out, logline("TRAILER", 0, 3));
	EXPECT_EQ(r.err, "");  // no summary at the end without --stats
	EXPECT_EQ(slurp(dir / "out"), "onetwo");
}

// A frame begun and then dropped (a length out of range) is skipped from
// then on, not held as one under way while the next start byte is sought.
TEST(usr1, dropped_frame_is_skipped_at_once)
{
	tmpdir dir;
	proc p = start({framecap, "-v", "out"}, dir.path);
	put(p.in, pkt(D, "one", 1) + raw({0xF0, D, 0x00, 0x01}) + "zz");
	EXPECT_EQ(line(p), logline("DATA", 3, 1));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));
	kill(p.pid, SIGUSR1);
	EXPECT_EQ(err_line(p), summary(1, 1, 3, 0, 6, false));
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
}

// A SIGUSR1 that comes just before framecap waits for input is answered at
// once, not when the next byte comes.
TEST(usr1, just_before_the_wait_is_not_lost)
{
	tmpdir dir;
	proc p = start(with_faults("race=" + std::to_string(SIGUSR1), {framecap, "out"}), dir.path);
	EXPECT_EQ(err_line(p, 5), summary(0, 0, 0, 0, 0, false));
	result r = finish(p, pkt(D, "x", 1));
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(slurp(dir / "out"), "x");
}

// However the run ends, --stats has the last word.
TEST(stats, after_a_signal_and_the_time_limit)
{
	for (bool limit : {false, true}) {
		SCOPED_TRACE(limit ? "time limit" : "SIGTERM");
		tmpdir dir;
		std::vector<std::string> args = {framecap, "-v", "--stats", "out"};
		if (limit)
			args.insert(args.begin() + 1, {"--limit", "1"});
		proc p = start(args, dir.path);
		put(p.in, pkt(D, "abc", 1) + "zz" + pkt(D, "de", 3).substr(0, 4));
		EXPECT_EQ(line(p), logline("DATA", 3, 1));
		if (!limit)
			kill(p.pid, SIGTERM);
		result r = finish_open(p);
		EXPECT_EQ(r.sig, limit ? SIGALRM : SIGTERM);
		// The frame cut off by the end of the run is skipped.
		EXPECT_EQ(r.err, (limit ? "framecap: time limit of 1 second reached\n" : "") + summary(1, 1, 3, 0, 6, false));
		EXPECT_EQ(slurp(dir / "out"), "abc");
	}
}

// --once stops at the TRAILER; what it has not read is not counted.
TEST(stats, once_counts_up_to_the_trailer)
{
	tmpdir dir;
	result r = run({framecap, "--once", "--stats", "out"},
		"j" + pkt(D, "ab", 1) + pkt(D, "cd", 3) + pkt(T, "", 4) + "junk after", dir.path);
	EXPECT_EQ(r.code, 3);
	EXPECT_EQ(r.err, "framecap: out: incomplete, out of sequence; kept as out.part\n" + summary(3, 2, 4, 1, 1, true));
}

// Every line of text is a log line or a summary, whole.
void expect_whole_lines(const std::string &text)
{
	for (const std::string &l : lines_of(text)) {
		bool log = l.rfind("DATA length: 300 check: ", 0) == 0;
		bool sum = l.rfind("framecap: ", 0) == 0 && l.size() > 12 && l.compare(l.size() - 12, 12, ", no TRAILER") == 0;
		ASSERT_TRUE(log || sum) << "a line cut by another: '" << l << "'";
	}
	EXPECT_EQ(text.back(), '\n');
}

// With the log and the summary in one pipe (2>&1), a summary asked for while
// a log write is cut short by the signal waits for the end of its line.
TEST(usr1, summary_goes_between_whole_log_lines)
{
	tmpdir dir;
	bytes payloads;
	proc p = held_up(dir, after("exec 2>&1", {framecap, "-v", "out"}), &payloads);
	std::string text = line(p);  // it is under way
	std::atomic<bool> done{false};
	std::thread asker([&] {
		for (int i = 0; i < 400 && !done; i++) {
			kill(p.pid, SIGUSR1);
			usleep(500);
		}
	});
	char buf[700];
	for (ssize_t k; (k = read(p.out, buf, sizeof buf)) > 0;) {
		text.append(buf, static_cast<std::size_t>(k));
		usleep(100);
	}
	done = true;
	asker.join();
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	expect_whole_lines(text);
	EXPECT_NE(text.find("framecap: "), std::string::npos);
}

// The system call the process sleeps in, once it sleeps in one.
std::string sleeping_in(pid_t pid)
{
	for (int i = 0; i < 5000; i++) {
		std::string in = asleep_in(pid);
		if (!in.empty())
			return in;
		usleep(1000);
	}
	return "";
}

// Summaries on a standard error that is slow to take them: one asked for
// while another waits for room is not cut or dropped, but waits its turn.
TEST(usr1, summaries_on_a_slow_standard_error_wait_their_turn)
{
	tmpdir dir;
	proc p = start({framecap, "--stats", "out"}, dir.path);
	// As small as the kernel makes it: a page, which may be 64 KiB.
	int room = fcntl(p.err, F_SETPIPE_SZ, 4096);
	ASSERT_GT(room, 0);
	put(p.in, pkt(D, "abc", 1));
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));  // it waits for more
	// Ask until a summary has to wait for room, then once more. Each is
	// longer than 20 bytes.
	int asked = 0;
	for (std::string in; in != "write";) {
		ASSERT_LT(asked, room / 20 + 10);
		kill(p.pid, SIGUSR1);
		asked++;
		ASSERT_TRUE(delivered(p.pid, SIGUSR1));
		in = sleeping_in(p.pid);
	}
	kill(p.pid, SIGUSR1);
	asked++;
	ASSERT_TRUE(delivered(p.pid, SIGUSR1));
	// Every one answered while the run goes on, then the last at its end.
	std::string text;
	for (int i = 0; i < asked; i++)
		text += err_line(p);
	result r = finish(p);
	r.err = text + r.err;
	EXPECT_EQ(r.code, 0);
	expect_whole_lines(r.err);
	EXPECT_EQ(static_cast<int>(std::count(r.err.begin(), r.err.end(), '\n')), asked + 1);
	std::string last = summary(1, 1, 3, 0, 0, false);
	ASSERT_GE(r.err.size(), last.size());
	EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
}

// A SIGUSR1 that comes as the input ends is answered by the last summary,
// with --stats or without: one line, the last.
TEST(usr1, at_the_end_is_answered_by_the_last_summary)
{
	for (bool stats : {true, false}) {
		SCOPED_TRACE(stats ? "--stats" : "");
		tmpdir dir;
		std::vector<std::string> args = {framecap, "out"};
		if (stats)
			args.insert(args.begin() + 1, "--stats");
		result r = run(with_faults("eofsig=" + std::to_string(SIGUSR1), args), pkt(D, "abc", 1), dir.path);
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, summary(1, 1, 3, 0, 0, false));
	}
}

}  // namespace
