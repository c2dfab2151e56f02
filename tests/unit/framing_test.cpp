// The framing, below the run: blocks filled by hand, framed as they come.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "input.h"
#include "packet.h"
#include "streams.h"

using namespace t;

namespace {

// The framing from its start, over a stream of its own.
void begin()
{
	frame_drop();
	frame_skips_close(false);  // what an earlier stream left
	for (skip_run r; frame_skipped(r);)
		;
	std::uint64_t b;
	frame_held_back(b);
	pk = packet{};
	prev = 0;
	got = 0;
	all_read = 0;
	in.size = in.offset = 0;
}

// The next piece of the stream comes in a block of its own.
void fill(const bytes &piece)
{
	std::memcpy(in.data, piece.data(), piece.size());
	in.size = static_cast<std::int32_t>(piece.size());
	in.offset = 0;
	got += piece.size();
	all_read += piece.size();
}

framed seen()
{
	return {pk.type, bytes(reinterpret_cast<const char *>(pk.pay), static_cast<std::size_t>(pk.length)), pk.check,
		prev, static_cast<std::size_t>(pk_offset()), 0};
}

// s framed in blocks cut where cuts says (each the size of a block, up to
// the framing's own).
std::vector<framed> framed_in(const bytes &s, const std::vector<std::size_t> &cuts)
{
	begin();
	std::vector<framed> v;
	std::size_t at = 0;
	for (std::size_t k = 0; at < s.size(); k++) {
		std::size_t n = std::min({cuts[k % cuts.size()], s.size() - at, static_cast<std::size_t>(blk)});
		fill(s.substr(at, n));
		at += n;
		while (frame())
			v.push_back(seen());
	}
	return v;
}

void expect_same(const std::vector<framed> &got, const std::vector<framed> &want, const std::string &how)
{
	ASSERT_EQ(got.size(), want.size()) << how;
	for (std::size_t k = 0; k < want.size(); k++) {
		EXPECT_EQ(got[k].type, want[k].type) << how << ", packet " << k;
		EXPECT_TRUE(got[k].payload == want[k].payload) << how << ", packet " << k;
		EXPECT_EQ(got[k].check, want[k].check) << how << ", packet " << k;
		EXPECT_EQ(got[k].prev, want[k].prev) << how << ", packet " << k;
		EXPECT_EQ(got[k].at, want[k].at) << how << ", packet " << k << ": its start byte";
	}
}

// Wherever the blocks cut the stream, the packets are those of a plain
// reading of it byte by byte: the framing takes up where it left off.
TEST(framing, blocks_cut_anywhere_change_nothing)
{
	for (unsigned seed = 1; seed <= 40; seed++) {
		bytes s = hostile(seed);
		std::vector<framed> want = frames_of(s);
		expect_same(framed_in(s, {blk}), want, "whole blocks");
		for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 771, 772, 773})
			expect_same(framed_in(s, {n}), want, "blocks of " + std::to_string(n));
		std::mt19937 g(seed);
		std::vector<std::size_t> random;
		for (int k = 0; k < 64; k++)
			random.push_back(g() % 900 + 1);
		expect_same(framed_in(s, random), want, "random blocks, seed " + std::to_string(seed));
	}
}

// With the runs kept (--json), every byte read is either a packet's or in
// exactly one run of bytes passed over: junk, dropped frames, type bytes
// passed over, a frame cut off at the end. The runs come in order, each
// taken before the packet after it (type bytes passed over lie within
// their packet), and start with the bytes they say.
TEST(framing, skipped_runs_and_packets_cover_every_byte_once)
{
	frame_track_skips();
	for (unsigned seed = 1; seed <= 40; seed++) {
		bytes s = hostile(seed);
		for (std::size_t n : {std::size_t(blk), std::size_t(1), std::size_t(5), std::size_t(772)}) {
			std::string how = "seed " + std::to_string(seed) + ", blocks of " + std::to_string(n);
			std::vector<int> owner(s.size(), 0);  // how many claim each byte
			std::uint64_t run_end = 0, pk_end = 0;
			auto claim = [&](std::uint64_t from, std::uint64_t count) {
				for (std::uint64_t i = from; i < from + count && i < s.size(); i++)
					owner[i]++;
			};
			auto take_runs = [&] {
				for (skip_run r; frame_skipped(r);) {
					EXPECT_GE(r.at, std::max(run_end, pk_end)) << how << ": a run out of order";
					ASSERT_LE(r.at + r.bytes, s.size()) << how;
					EXPECT_EQ(r.n, std::min<std::uint64_t>(r.bytes, 16)) << how;
					EXPECT_EQ(bytes(reinterpret_cast<const char *>(r.first), r.n), s.substr(r.at, r.n)) << how;
					claim(r.at, r.bytes);
					run_end = r.at + r.bytes;
				}
			};
			begin();
			std::vector<framed> want = frames_of(s);
			std::size_t k = 0;
			for (std::size_t at = 0; at < s.size(); at += n) {
				fill(s.substr(at, std::min(n, s.size() - at)));
				while (frame()) {
					frame_skips_close(false);
					take_runs();
					ASSERT_LT(k, want.size()) << how;
					const framed &f = want[k++];
					EXPECT_EQ(pk_offset(), f.at) << how;
					EXPECT_GE(f.at, pk_end) << how;
					EXPECT_LE(run_end, f.end) << how << ": a run taken after the packet it comes before";
					claim(f.at, 1);
					claim(f.end - 4 - f.payload.size(), 4 + f.payload.size());
					pk_end = f.end;
				}
			}
			frame_skips_close(true);
			take_runs();
			std::uint64_t held;
			EXPECT_EQ(frame_held_back(held), 0u) << how;
			for (std::size_t i = 0; i < s.size(); i++)
				ASSERT_EQ(owner[i], 1) << how << ": byte " << i;
		}
	}
}

// While a speed is hunted, how far the bytes must go before they can say
// whether they prove it: past each frame that begins in them and the header
// of the one after it, or that one too when its length is known.
TEST(framing, what_a_proof_wants)
{
	const bytes one = pkt(D, "abc", 1);  // 8 bytes
	const struct {
		const char *name;
		bytes s;
		std::int32_t want;
	} cases[] = {
		{"nothing", "", 0},
		{"junk", "abcdef", 6},
		{"a_start_byte_at_the_end", "ab\xF0", 6},
		{"a_header_cut", "j" + one.substr(0, 5), 1 + 8 + 4},
		{"a_whole_frame", "j" + one, 1 + 8 + 4},
		{"and_the_next_header", one + pkt(D, "xy", 2).substr(0, 4), 8 + 7 + 4},
		{"two_whole_frames", one + pkt(D, "xy", 2), 8 + 7 + 4},
		{"the_next_one_longer", one + pkt(D, rep(100, 'x'), 2).substr(0, 10), 8 + 105 + 4},
		{"junk_after_a_frame", one + "z", 9},
		{"a_type_out_of_range", raw({0xF0, 0x40, 0x00, 0x08, 'a'}), 5},
		{"a_length_out_of_range", raw({0xF0, D, 0x10, 0x00, 'a'}), 5},
	};
	for (const auto &c : cases) {
		auto p = reinterpret_cast<const unsigned char *>(c.s.data());
		EXPECT_EQ(pk_wants(p, static_cast<std::int32_t>(c.s.size())), c.want) << c.name;
	}
}

// While a frame is under way, mark is the position just after its start
// byte, so that its bytes are not yet counted as skipped; between frames,
// and once a frame is dropped, it is 0.
TEST(framing, mark_follows_the_frame_under_way)
{
	struct mark_case {
		const char *name;
		bytes s;
		std::uint64_t mark;
	};
	const mark_case cases[] = {
		{"nothing", "", 0},
		{"junk", "abc", 0},
		{"start_byte", "ab\xF0", 3},
		{"type_skipped", "a\xF0\xF0\x33", 2},
		{"in_the_payload", "jj" + pkt(D, "abcdef", 1).substr(0, 7), 3},
		{"before_the_check_byte", pkt(D, "ab", 1).substr(0, 6), 1},
		{"after_a_packet", pkt(D, "ab", 1), 0},
		{"length_dropped", raw({0xF0, D, 0x00, 0x01, 'z'}), 0},
		{"low_length_byte_starts_a_frame", raw({'j', 0xF0, D, 0x03, 0xF0, 0x33}), 5},
	};
	for (const mark_case &c : cases) {
		begin();
		fill(c.s);
		while (frame())
			;
		EXPECT_EQ(mark, c.mark) << c.name;
		EXPECT_EQ(in.offset, in.size) << c.name << ": the block is used up";
	}
}

// A frame dropped where its line went away joins nothing after the gap:
// what comes then is sought afresh, and the bytes already taken stay taken.
TEST(framing, a_dropped_frame_joins_nothing_after_it)
{
	for (std::size_t cut = 1; cut < 8; cut++) {
		begin();
		fill(pkt(D, "abc", 1).substr(0, cut));
		EXPECT_FALSE(frame());
		frame_drop();
		EXPECT_EQ(mark, 0u);
		fill(pkt(D, "next", 2) + pkt(D, "more", 3));
		ASSERT_TRUE(frame()) << "cut after " << cut;
		EXPECT_EQ(seen().payload, "next") << "cut after " << cut;
		ASSERT_TRUE(frame_next());
		EXPECT_EQ(seen().payload, "more");
	}
}

// A payload that lies whole in the block with its check byte is used where
// it lies; one whose check byte is in the next block is copied first, as
// the block it lay in is read over.
TEST(framing, a_payload_outlives_its_block)
{
	begin();
	bytes p = pkt(D, "payload", 1);
	fill(p.substr(0, p.size() - 1));
	EXPECT_FALSE(frame());
	fill(bytes(blk, 'x').replace(0, 1, p.substr(p.size() - 1)));
	ASSERT_TRUE(frame());
	EXPECT_EQ(seen().payload, "payload");
}

// Two frames in a row whose check bytes are one apart prove the speed:
// the first one's start byte is where the input begins. Anything less does
// not.
TEST(framing, proof_of_a_speed)
{
	struct proof_case {
		const char *name;
		bytes s;
		std::int32_t at;
	};
	const proof_case cases[] = {
		{"two_in_sequence", pkt(D, "a", 4) + pkt(D, "b", 5), 0},
		{"after_garbage", "\x01\xF0\x99" + pkt(H, "", 9) + pkt(D, "b", 10), 3},
		{"junk_between", pkt(D, "a", 255) + "zz" + pkt(T, "", 0), 0},
		{"first_pair_fails_second_holds", pkt(D, "a", 1) + pkt(D, "b", 7) + pkt(D, "c", 8), 6},
		{"out_of_sequence", pkt(D, "a", 4) + pkt(D, "b", 6), -1},
		{"one_frame", pkt(D, "a", 4), -1},
		{"second_cut_short", pkt(D, "a", 4) + pkt(D, "b", 5).substr(0, 5), -1},
		{"second_bad_length", pkt(D, "a", 4) + raw({0xF0, D, 0x00, 0x04, 5}), -1},
		{"nothing", "", -1},
	};
	for (const proof_case &c : cases) {
		auto p = reinterpret_cast<const unsigned char *>(c.s.data());
		EXPECT_EQ(pk_proves(p, static_cast<std::int32_t>(c.s.size())), c.at) << c.name;
	}
}

}  // namespace
