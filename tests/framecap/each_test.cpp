// --each: every file of a stream, one after another, each to a file of its
// own and each said whole or not.
#include "harness.h"

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <random>
#include <unistd.h>

using namespace t;
using namespace std::string_literals;

namespace {


// A file as a sender sends it: a HEADER, its content in DATA packets of 100
// bytes, a TRAILER, with check bytes from 0 on.
bytes sent(const bytes &content)
{
	bytes s = pkt(H, "", 0);
	int check = 1;
	for (std::size_t at = 0; at < content.size(); at += 100)
		s += pkt(D, content.substr(at, 100), check++);
	return s + pkt(T, "", check);
}

// The line said of a file: why it is not whole ("" if it is), and with
// --stats its size. One that is not whole is kept under its name and .part,
// if anything of it came.
std::string file_line(const std::string &name, std::size_t n, const std::string &why, bool stats = true,
	bool made = true)
{
	std::string size = stats ? std::to_string(n) + (n == 1 ? " byte, " : " bytes, ") : "";
	std::string kept = made ? "; kept as " + name + ".part" : "";
	return "framecap: " + name + ": " + size + (why.empty() ? "whole" : "incomplete, " + why + kept) + "\n";
}

// Where file name is on disk: under its name when whole, else as its .part.
std::string on_disk(const std::string &name, const std::string &why)
{
	return why.empty() ? name : name + ".part";
}

const bytes one = random_bytes(1000, 1), two = random_bytes(750, 2), three = random_bytes(420, 3);

struct each_case {
	const char *name;
	bytes in;
	std::vector<bytes> files;  // f.1, f.2, ... as they must be
	std::vector<std::string> why;  // why each is not whole; "": it is
	int code;
	bool made = true;  // the files were created: a packet of them came
};

const each_case each_cases[] = {
	{"clean_batch", sent(one) + "\0"s + sent(two) + sent(three), {one, two, three}, {"", "", ""}, 0},
	// The second misses a packet; the third is cut off in its last packet.
	{"broken_and_cut",
		sent(one) + pkt(H, "", 0) + pkt(D, two.substr(0, 100), 1) + pkt(D, two.substr(200), 3) + pkt(T, "", 4) +
			sent(three).substr(0, sent(three).size() - 30),
		{one, two.substr(0, 100) + two.substr(200), three.substr(0, 400)}, {"", "out of sequence", "no TRAILER"}, 3},
	// A DATA packet after a TRAILER begins the next file; a KEY IN or junk
	// does not.
	{"data_begins_a_file", sent(one) + pkt(K, "k", 0) + "junk" + pkt(D, "next", 1) + pkt(T, "", 2),
		{one, "next"}, {"", ""}, 0},
	{"out_of_sequence_first_data", sent(one) + pkt(D, "next", 7) + pkt(T, "", 8), {one, "next"}, {"", "out of sequence"}, 3},
	{"ends_after_a_trailer", sent(one), {one}, {""}, 0},
	// One broken file makes the status 3, whatever comes after it, and the
	// whole one after it is still said whole.
	{"broken_then_whole", pkt(H, "", 0) + pkt(D, "ab", 1) + pkt(D, "cd", 3) + pkt(T, "", 4) + sent(two),
		{"abcd", two}, {"out of sequence", ""}, 3},
	// A file with nothing in it is a file of the batch.
	{"empty_file", sent(one) + pkt(H, "", 0) + pkt(T, "", 1) + sent(three), {one, "", three}, {"", "", ""}, 0},
	{"one_byte", sent("x") + sent(two), {"x", two}, {"", ""}, 0},
	{"nothing", "", {""}, {"no TRAILER"}, 3, false},
	{"no_trailer", pkt(D, "abc", 1), {"abc"}, {"no TRAILER"}, 3},
};

void PrintTo(const each_case &c, std::ostream *os)
{
	*os << c.name;
}

class each : public testing::TestWithParam<each_case> {};

// Every file in its own, with a line for each under --stats and a status
// that says whether all were whole.
TEST_P(each, writes_every_file_of_the_stream)
{
	const each_case &c = GetParam();
	tmpdir dir;
	ASSERT_EQ(mkdir((dir / "d").c_str(), 0777), 0);
	result r = run({framecap, "--each", "--stats", "-p", "d", "f"}, c.in, dir.path);
	EXPECT_EQ(r.code, c.code) << r.err;
	std::vector<std::string> want;
	std::string lines;
	for (std::size_t k = 0; k < c.files.size(); k++) {
		std::string name = "d/f." + std::to_string(k + 1);
		if (c.made)
			want.push_back(on_disk(name, c.why[k]));
		EXPECT_EQ(slurp(dir / on_disk(name, c.why[k])), c.files[k]) << name;
		lines += file_line(name, c.files[k].size(), c.why[k], true, c.made);
	}
	std::sort(want.begin(), want.end());
	EXPECT_EQ(files(dir.path), want);
	EXPECT_EQ(r.err.substr(0, lines.size()), lines);
	EXPECT_EQ(r.err.rfind("framecap: ", lines.size()), lines.size()) << "the summary comes last";
}

// Without --stats, the files, the status, and a line for each file that is
// not whole; a whole one is not spoken of.
TEST_P(each, says_only_what_is_wrong_without_stats)
{
	const each_case &c = GetParam();
	tmpdir dir;
	result r = run({framecap, "--each", "f"}, c.in, dir.path);
	EXPECT_EQ(r.code, c.code);
	std::string lines;
	for (std::size_t k = 0; k < c.files.size(); k++) {
		std::string name = "f." + std::to_string(k + 1);
		EXPECT_EQ(slurp(dir / on_disk(name, c.why[k])), c.files[k]);
		if (!c.why[k].empty())
			lines += file_line(name, 0, c.why[k], false, c.made);
	}
	EXPECT_EQ(r.err, lines);
}

INSTANTIATE_TEST_SUITE_P(table, each, testing::ValuesIn(each_cases),
	[](const testing::TestParamInfo<each_case> &i) { return std::string(i.param.name); });

// A batch that comes through a pipe in pieces of any size, with pauses:
// the same files.
TEST(each_batch, from_a_pipe_in_pieces)
{
	bytes in = each_cases[1].in;
	std::mt19937 g(7);
	for (int round = 0; round < 5; round++) {
		tmpdir dir;
		proc p = start({framecap, "--each", "--stats", "f"}, dir.path);
		for (std::size_t at = 0; at < in.size();) {
			std::size_t n = std::min<std::size_t>(in.size() - at, g() % 300 + 1);
			put(p.in, in.substr(at, n));
			at += n;
			if (g() % 3 == 0)
				usleep(g() % 3000);
		}
		result r = finish(p);
		EXPECT_EQ(r.code, 3);
		for (std::size_t k = 0; k < 3; k++)
			EXPECT_EQ(slurp(dir / on_disk("f." + std::to_string(k + 1), each_cases[1].why[k])),
				each_cases[1].files[k]);
		EXPECT_EQ(r.err.find(file_line("f.1", 1000, "") + file_line("f.2", 650, "out of sequence") +
				     file_line("f.3", 400, "no TRAILER")),
			0u)
			<< r.err;
	}
}

// With the log and the messages in one place (2>&1), each file's line comes
// right after the log line of the TRAILER that closed it.
TEST(each_batch, file_lines_follow_their_trailer_in_the_log)
{
	tmpdir dir;
	bytes in, log;
	for (const bytes *f : {&one, &two}) {
		in += sent(*f);
		log += logline("HEADER", 0, 0);
		int check = 1;
		for (std::size_t at = 0; at < f->size(); at += 100)
			log += logline("DATA", std::min<std::size_t>(100, f->size() - at), check++);
		log += logline("TRAILER", 0, check);
		log += file_line("f." + std::to_string(f == &one ? 1 : 2), f->size(), "");
	}
	result r = run(after("exec 2>&1", {framecap, "-v", "--each", "--stats", "f"}), in, dir.path);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.out, log + summary(22, 18, 1750, 0, 0, true));
}

// --each never writes over a file of an earlier run, whole or not: its
// numbering goes on after the highest name.k or name.k.part there. A
// symbolic link where a .part would go is not followed.
TEST(each_batch, files_of_an_earlier_run_are_kept)
{
	tmpdir dir;
	spew(dir / "f.1", "old and longer than what comes");
	spew(dir / "f.3.part", "a cut file of an earlier run");
	spew(dir / "f.x", "not a number");
	result r = run({framecap, "--each", "--stats", "f"}, sent(one) + sent(two), dir.path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.err.rfind(file_line("f.4", 1000, "") + file_line("f.5", 750, ""), 0), 0u) << r.err;
	EXPECT_EQ(slurp(dir / "f.1"), "old and longer than what comes");
	EXPECT_EQ(slurp(dir / "f.3.part"), "a cut file of an earlier run");
	EXPECT_EQ(slurp(dir / "f.4"), one);
	EXPECT_EQ(slurp(dir / "f.5"), two);

	// A second run goes on after the first.
	r = run({framecap, "--each", "--stats", "f"}, sent(three), dir.path);
	EXPECT_EQ(r.err.rfind(file_line("f.6", 420, ""), 0), 0u) << r.err;
	EXPECT_EQ(slurp(dir / "f.4"), one);
	EXPECT_EQ(slurp(dir / "f.6"), three);
}

// A later file that cannot be made, or written, or closed, is an error: its
// packets go nowhere, the run goes on with the next file, and the status is
// 1. What was written of it is kept as its .part.
TEST(each_batch, a_failing_file_is_skipped_and_the_run_goes_on)
{
	bytes in = sent(one) + sent(two) + sent(three);
	{
		tmpdir dir;  // the second open of the run for writing is f.2's
		result r = run(with_faults("openerr=2", {framecap, "--each", "--stats", "f"}), in, dir.path);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(slurp(dir / "f.1"), one);
		EXPECT_EQ(slurp(dir / "f.3"), three);
		EXPECT_FALSE(exists(dir / "f.2") || exists(dir / "f.2.part"));
		EXPECT_EQ(r.err.find(file_line("f.1", 1000, "") + "framecap: f.2.part: Permission denied\n" +
				     file_line("f.3", 420, "")),
			0u)
			<< r.err;
	}
	{
		tmpdir dir;  // the second write of the run is the first of f.2
		result r = run(with_faults("eio=2", {framecap, "--each", "f"}), in, dir.path);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, "framecap: f.2.part: Input/output error\n");
		EXPECT_EQ(slurp(dir / "f.1"), one);
		EXPECT_EQ(slurp(dir / "f.2.part"), "");
		EXPECT_EQ(slurp(dir / "f.3"), three);
	}
	{
		tmpdir dir;  // a close that fails may have lost what was written
		result r = run(with_faults("eclose", {framecap, "--each", "--stats", "f"}), sent(one) + sent(two), dir.path);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err.find("framecap: f.1.part: Input/output error\n" + file_line("f.1", 1000, "not all written") +
				     "framecap: f.2.part: Input/output error\n" + file_line("f.2", 750, "not all written")),
			0u)
			<< r.err;
		EXPECT_EQ(slurp(dir / "f.1.part"), one);
	}
}

// A file cut off by a signal that ends the run is not whole, and is said
// so, in either mode.
TEST(each_batch, file_cut_by_a_signal_is_incomplete)
{
	for (const char *mode : {"--once", "--each"}) {
		SCOPED_TRACE(mode);
		tmpdir dir;
		proc p = start({framecap, mode, "-v", "f"}, dir.path);
		put(p.in, pkt(H, "", 0) + pkt(D, "cut", 1));
		EXPECT_EQ(line(p), "HEADER length: 0 check: 0\n");
		EXPECT_EQ(line(p), "DATA length: 3 check: 1\n");
		kill(p.pid, SIGTERM);
		result r = finish_open(p);
		EXPECT_EQ(r.sig, SIGTERM);
		std::string name = mode == std::string("--once") ? "f" : "f.1";
		EXPECT_EQ(r.err, file_line(name, 3, "no TRAILER", false));
		EXPECT_EQ(slurp(dir / (name + ".part")), "cut");
		EXPECT_FALSE(exists(dir / name));
	}
}

}  // namespace
