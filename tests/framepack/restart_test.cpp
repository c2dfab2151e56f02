// A sender that stops mid-packet and starts again: the frame it cut must
// not swallow the new stream's HEADER, wherever the cut fell.
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace t;

namespace {

// framepack's stream of content, sent as "in".
bytes packed(const tmpdir &dir, const bytes &content)
{
	spew(dir / "in", content);
	result r = run({framepack, dir / "in"}, "");
	EXPECT_EQ(r.code, 0) << r.err;
	return r.out;
}

// Every cut of the stream, from its first byte to the one before the
// TRAILER's check byte, followed by the whole stream again: each resend
// lands whole. A 767-byte DATA packet is among those cut, so that a cut
// frame may reach as far as a frame can.
TEST(restart, every_cut_is_followed_by_a_whole_file)
{
	tmpdir dir;
	const bytes content = random_bytes(800, 31);
	const bytes s = packed(dir, content);
	ASSERT_GT(s.size(), 1600u);
	bytes in;
	std::size_t cuts = 0;
	for (std::size_t cut = 1; cut + 2 < s.size(); cut++, cuts++)
		in += s.substr(0, cut) + s;
	ASSERT_EQ(mkdir((dir / "d").c_str(), 0777), 0);
	result r = run({framecap, "--each", "-p", "d", "f"}, in, dir.path);
	EXPECT_EQ(r.code, 3);  // the cut files are not whole
	std::size_t whole = 0;
	for (const std::string &f : files(dir / "d")) {
		if (f.size() > 5 && f.substr(f.size() - 5) == ".part")
			continue;
		whole++;
		if (slurp(dir / ("d/" + f)) != content)
			ADD_FAILURE() << f << " is not the file";
	}
	EXPECT_EQ(whole, cuts);
}

// --once begins again at the new HEADER: the resend lands whole and the run
// ends well, wherever in a packet the first stream was cut. But a TRAILER
// cut after its length is whole as a frame once it has taken its payload
// from what follows: it ends --once, its check byte out of sequence, and
// the file is not whole.
TEST(restart, once_takes_the_resend)
{
	tmpdir dir;
	const bytes content = random_bytes(2000, 32);
	const bytes s = packed(dir, content);
	const std::size_t data = run_in().size() + s.substr(run_in().size()).find(raw({0xF0, D}));
	const std::size_t trailer = s.rfind(raw({0xF0, T}));
	const struct {
		const char *name;
		std::size_t cut;
		bool whole;
	} cuts[] = {
		{"in_the_run_in", 300, true},
		{"after_the_header_start_byte", run_in().size() + 1, true},
		{"after_a_data_start_byte", data + 1, true},
		{"after_its_type", data + 2, true},
		{"after_its_high_length_byte", data + 3, true},
		{"after_its_length", data + 4, true},
		{"in_its_payload", data + 400, true},
		{"before_its_check_byte", data + 4 + 767, true},
		{"after_the_trailer_type", trailer + 2, true},
		{"in_the_trailer", trailer + 20, false},
	};
	for (const auto &c : cuts) {
		tmpdir d;
		result r = run({framecap, "--once", "out"}, s.substr(0, c.cut) + s, d.path);
		if (c.whole) {
			EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
			EXPECT_EQ(slurp(d / "out"), content) << c.name;
		} else {
			EXPECT_EQ(r.code, 3) << c.name;
			EXPECT_EQ(r.err, "framecap: out: incomplete, out of sequence; kept as out.part\n") << c.name;
		}
	}
}

}  // namespace
