// A file checked by what its sender said of it: name, size and SHA-256 in
// the HEADER and TRAILER payloads.
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace t;

namespace {


// A file as a sender sends it, in DATA packets of 100 bytes with check
// bytes from 1 on, between a HEADER carrying head and a TRAILER carrying
// tail.
bytes sent(const bytes &content, const bytes &head, const bytes &tail)
{
	bytes s = pkt(H, head, 0);
	int check = 1;
	for (std::size_t at = 0; at < content.size(); at += 100)
		s += pkt(D, content.substr(at, 100), check++);
	return s + pkt(T, tail, check) + "\n";
}

// The metadata framepack sends.
bytes head_of(const bytes &content)
{
	return "name=f\nsize=" + std::to_string(content.size()) + "\n";
}

bytes tail_of(const bytes &content)
{
	return "sha256=" + sha256_of(content) + "\n";
}

const bytes body = random_bytes(1000, 11);

bytes flipped()
{
	bytes s = sent(body, head_of(body), tail_of(body));
	s[s.size() / 2] ^= 0x04;  // a bit in a payload
	return s;
}

struct verify_case {
	const char *name;
	bytes in;
	int code;
	const char *said;  // the line for the file, after "framecap: out: "; "" for none
	bool verified;     // the summary counts it
};

const verify_case verify_cases[] = {
	{"whole", sent(body, head_of(body), tail_of(body)), 0, "", true},
	{"bit_flipped", flipped(), 3, "incomplete, digest differs", false},
	{"wrong_size", sent(body, "size=999\n", tail_of(body)), 3, "incomplete, size differs", false},
	{"wrong_digest", sent(body, head_of(body), tail_of(body + "x")), 3, "incomplete, digest differs", false},
	// Without metadata, as ever: whole by its TRAILER and its check bytes.
	{"plain", sent(body, "", ""), 0, "", false},
	{"foreign_payloads", sent(body, bytes("\x01\x02\xF0 binary", 10), "no=lines"), 0, "", false},
	{"not_lines", sent(body, "size=1", tail_of(body)), 0, "", false},
	// Keys we do not know are passed over; a digest without a HEADER's
	// metadata is not looked at.
	{"unknown_keys", sent(body, "x-tool=7\nsize=1000\nmode=0644\n", "when=now\n" + tail_of(body)), 0, "", true},
	{"digest_alone", sent(body, "", tail_of(body + "x")), 0, "", false},
	// A size and no digest, or what is not a digest: checked by its size.
	{"size_without_digest", sent(body, head_of(body), ""), 0, "", false},
	// A size or a digest given that cannot be read is no proof.
	{"digest_cut_short", sent(body, head_of(body), "sha256=" + sha256_of(body).substr(0, 63) + "\n"), 3,
		"incomplete, digest unreadable", false},
	{"digest_not_hex", sent(body, head_of(body), "sha256=" + bytes(64, 'z') + "\n"), 3,
		"incomplete, digest unreadable", false},
	{"digest_then_another", sent(body, head_of(body), tail_of(body + "x") + "sha256=zz\n"), 3,
		"incomplete, digest unreadable", false},
	{"digest_twice", sent(body, head_of(body), tail_of(body) + tail_of(body)), 0, "", true},
	{"size_unreadable", sent(body, "size=1000x\n", tail_of(body)), 3, "incomplete, size unreadable", false},
	{"size_twice_two_values", sent(body, "size=1000\nsize=999\n", tail_of(body)), 3, "incomplete, size unreadable",
		false},
	{"no_trailer", sent(body, head_of(body), tail_of(body)).substr(0, 900), 3, "incomplete, no TRAILER", false},
};

void PrintTo(const verify_case &c, std::ostream *os)
{
	*os << c.name;
}

class verify : public testing::TestWithParam<verify_case> {};

TEST_P(verify, once_checks_the_file_by_its_metadata)
{
	const verify_case &c = GetParam();
	tmpdir dir;
	result r = run({framecap, "--once", "--stats", "out"}, c.in, dir.path);
	EXPECT_EQ(r.code, c.code) << r.err;
	std::string line = *c.said ? "framecap: out: " + std::string(c.said) + "; kept as out.part\n" : "";
	EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
	EXPECT_EQ(r.err.find(", 1 verified\n") != std::string::npos, c.verified) << r.err;
	// Kept, whole or not: under its name only when whole.
	EXPECT_EQ(exists(dir / "out"), c.code == 0);
	EXPECT_EQ(exists(dir / "out.part"), c.code != 0);
}

// --each says 'verified' for a file whose digest matched.
TEST_P(verify, each_says_so_for_every_file)
{
	const verify_case &c = GetParam();
	tmpdir dir;
	result r = run({framecap, "--each", "--stats", "out"}, c.in, dir.path);
	EXPECT_EQ(r.code, c.code) << r.err;
	std::string said = *c.said ? c.said + std::string("; kept as out.1.part") : c.verified ? "verified" : "whole";
	EXPECT_NE(r.err.find("framecap: out.1: "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(" bytes, " + said + "\n"), std::string::npos) << r.err;
}

// Without --once or --each the file is checked all the same: a file that
// is not what its sender said is said so, and the status is 3; one that
// did not all come (no TRAILER) ends 0, as ever.
TEST_P(verify, default_mode_checks_too)
{
	const verify_case &c = GetParam();
	tmpdir dir;
	result r = run({framecap, "--stats", "out"}, c.in, dir.path);
	std::string said = c.said;
	bool told = !said.empty() && said != "incomplete, no TRAILER";
	EXPECT_EQ(r.code, told ? 3 : 0) << r.err;
	std::string line = told ? "framecap: out: " + said + "\n" : "";
	EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
	EXPECT_EQ(r.err.find(", 1 verified\n") != std::string::npos, c.verified) << r.err;
	EXPECT_TRUE(exists(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(table, verify, testing::ValuesIn(verify_cases),
	[](const testing::TestParamInfo<verify_case> &i) { return std::string(i.param.name); });

// A framepack round trip is verified.
TEST(verify, framepack_round_trip)
{
	tmpdir dir;
	bytes content = random_bytes(123456, 3);
	spew(dir / "fw.bin", content);
	result p = run({framepack, dir / "fw.bin"}, "");
	result r = run({framecap, "--each", "--stats", "got"}, p.out, dir.path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.err.rfind("framecap: got.1: 123456 bytes, verified\n", 0), 0u) << r.err;
	EXPECT_EQ(slurp(dir / "got.1"), content);
}

// A sender killed halfway and started again: with --once the file begins
// again with it; with --each the cut file ends, incomplete, and the retry
// is a file of its own.
TEST(verify, sender_that_starts_again)
{
	bytes whole = sent(body, head_of(body), tail_of(body));
	bytes cut = whole.substr(0, whole.find(pkt(D, body.substr(500, 100), 6)));
	tmpdir dir;
	result r = run({framecap, "--once", "out"}, cut + whole, dir.path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), body);

	r = run({framecap, "--each", "--stats", "out"}, cut + whole, dir.path);
	EXPECT_EQ(r.code, 3);
	EXPECT_EQ(r.err.rfind("framecap: out.1: 500 bytes, incomplete, no TRAILER; kept as out.1.part\n"
			      "framecap: out.2: 1000 bytes, verified\n",
			      0),
		0u)
		<< r.err;
	EXPECT_EQ(slurp(dir / "out.2"), body);
}

// A sender that begins again, after a try that broke the sequence: the
// file, the bytes written and the verdict are those of the retry alone.
TEST(verify, a_retry_is_judged_alone)
{
	tmpdir dir;
	proc p = start({framecap, "--once", "--stats", "out"}, dir.path);
	put(p.in, pkt(H, head_of(body), 0) + pkt(D, body.substr(0, 100), 1) + pkt(D, body.substr(200, 100), 3));
	ASSERT_TRUE(holds(dir / "out.part", body.substr(0, 100) + body.substr(200, 100)));  // written, and then emptied
	result r = finish(p, sent(body, head_of(body), tail_of(body)));
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "out"), body);
	EXPECT_NE(r.err.find(" 1000 bytes written, "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(", 1 verified\n"), std::string::npos) << r.err;
}

// --names: each file by its sender's name, decoded, in the directory of the
// output; a name that would reach elsewhere, or none, gives the usual one;
// and no file that is there is written over.
TEST(verify, names_from_the_sender)
{
	struct named {
		bytes name;    // as sent
		bytes stored;  // the file it must become, in d
	};
	for (const named &c : std::vector<named>{{"fw%20v2.bin", "fw v2.bin"}, {"a%25b", "a%b"}, {"plain.txt", "plain.txt"},
		     {"../x", "out"}, {"/etc/x", "out"}, {"..", "out"}, {".", "out"}, {"", "out"}, {"a/b", "out"},
		     {"%2e%2e%2fx", "out"}, {"%2E%2E", "out"}, {"nul%00x", "out"}, {"tab%09", "out"}, {"bad%zz", "out"},
		     {"spa ce", "out"}}) {
		SCOPED_TRACE(c.name);
		tmpdir dir;
		ASSERT_EQ(mkdir((dir / "d").c_str(), 0777), 0);
		bytes in = sent(body, "name=" + c.name + "\nsize=1000\n", tail_of(body));
		result r = run({framecap, "--once", "--names", "-p", "d", "out"}, in, dir.path);
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(files(dir.path), std::vector<std::string>{"d/" + c.stored});
		EXPECT_EQ(slurp(dir / ("d/" + c.stored)), body);
		// A second run finds the name taken, and adds .1.
		r = run({framecap, "--each", "--stats", "--names", "-p", "d", "out"}, in, dir.path);
		std::string second = c.stored == "out" ? "out.1" : c.stored + ".1";
		EXPECT_EQ(r.err.rfind("framecap: d/" + second + ": 1000 bytes, verified\n", 0), 0u) << r.err;
		EXPECT_EQ(slurp(dir / ("d/" + c.stored)), body);
	}
}

}  // namespace
