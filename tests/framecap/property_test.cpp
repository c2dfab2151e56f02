// Generated hostile streams: framecap must agree with a plain byte-by-byte
// reading of the format, however the bytes arrive.
#include "harness.h"

#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace t;

namespace {

struct outcome {
	std::string log;
	bytes file;
	std::size_t packets = 0, datas = 0, payload = 0, broken = 0;
	bool trailer = false;
	std::string stats;  // the --stats line at the end of the stream
};

// What a plain reading of the format says the log, the file and the
// figures must be.
outcome reference(const bytes &s)
{
	outcome o;
	bool open = true;
	for (const framed &f : frames_of(s)) {
		std::string seq = (f.prev + 1) % 256 == f.check ? "" : oos((f.prev + 1) % 256, f.check);
		o.packets++;
		o.payload += f.payload.size();
		if ((f.type == T || f.type == D) && !seq.empty())
			o.broken++;
		switch (f.type) {
		case H:
			o.log += logline("HEADER", f.payload.size(), f.check);
			break;
		case T:
			o.log += logline("TRAILER", f.payload.size(), f.check) + seq;
			open = false;
			o.trailer = true;
			break;
		case K:
			o.log += logline("KEY IN", f.payload.size(), f.check);
			break;
		case D:
			o.datas++;
			o.log += logline("DATA", f.payload.size(), f.check) + seq;
			if (open)
				o.file += f.payload;
			break;
		}
	}
	// Every byte read is in a packet's header, payload or check byte, or
	// was skipped.
	std::size_t skipped = s.size() - 5 * o.packets - o.payload;
	o.stats = summary(o.packets, o.datas, o.file.size(), o.broken, skipped, o.trailer);
	return o;
}

std::size_t logged_data_before_trailer(const std::string &log)
{
	std::size_t sum = 0, at = 0;
	const std::string data = "DATA length: ";
	for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = log.substr(at, nl - at);
		if (line.rfind("TRAILER", 0) == 0)
			break;
		if (line.rfind(data, 0) == 0)
			sum += std::stoul(line.substr(data.size()));
	}
	return sum;
}

// Deliver s through a pipe in random pieces, with short pauses now and then.
result trickled(const std::string &dir, const bytes &s, unsigned seed)
{
	proc p = start({framecap, "-v", "--stats", "out"}, dir);
	int fd = p.in;
	p.in = -1;
	std::thread writer([fd, &s, seed] {
		std::mt19937 g(seed);
		for (std::size_t at = 0; at < s.size();) {
			std::size_t n = std::min<std::size_t>(s.size() - at, g() % 3000 + 1);
			put(fd, s.substr(at, n));
			at += n;
			if (g() % 4 == 0)
				usleep(g() % 2000);
		}
		close(fd);
	});
	result r = finish(p);
	writer.join();
	return r;
}

// s read from a file, in whole blocks, with -v and without: the figures,
// the log and the file are want's.
void expect_from_a_file(const bytes &s, const outcome &want)
{
	for (bool v : {true, false}) {
		tmpdir dir;
		std::vector<std::string> args = {framecap, "--stats", "out"};
		if (v)
			args.insert(args.begin() + 1, "-v");
		result r = run_file(args, s, dir.path);
		ASSERT_EQ(r.code, 0);
		ASSERT_EQ(r.err, want.stats);
		ASSERT_TRUE(r.out == (v ? want.log : "")) << "the log differs";
		ASSERT_TRUE(slurp(dir / "out") == want.file) << "the file differs";
	}
}

constexpr unsigned streams = 200;

TEST(property, agrees_with_reference_on_hostile_streams)
{
	for (unsigned seed = 1; seed <= streams; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		bytes s = hostile(seed);
		outcome want = reference(s);
		tmpdir dir;
		result r = run({framecap, "-v", "--stats", "out"}, s, dir.path);
		ASSERT_EQ(r.code, 0);
		ASSERT_EQ(r.err, want.stats);
		ASSERT_EQ(r.out, want.log);
		ASSERT_EQ(slurp(dir / "out"), want.file);
		// Independent of the reference: the file is what the log says.
		ASSERT_EQ(want.file.size(), logged_data_before_trailer(r.out));

		// --once: the status and what is said never disagree on whether the
		// file is whole; without a sender's restart, the summary agrees too.
		tmpdir other;
		result o = run({framecap, "--once", "--stats", "out"}, s, other.path);
		bool said = o.err.find("framecap: out: incomplete, ") != std::string::npos;
		ASSERT_EQ(o.code, said ? 3 : 0) << o.err;
		bool whole = o.err.find(" 0 out of sequence, ") != std::string::npos &&
			o.err.find("TRAILER seen") != std::string::npos;
		if (slurp(other / "out").size() == want.file.size() && whole) {
			ASSERT_EQ(o.code, 0) << o.err;
		}
		// A HEADER after DATA is the sender beginning again, and the file
		// with it: what is left is the end of what the plain run wrote.
		bytes once_file = slurp(other / "out");
		ASSERT_LE(once_file.size(), want.file.size());
		ASSERT_EQ(want.file.compare(want.file.size() - once_file.size(), once_file.size(), once_file), 0);
	}
}

TEST(property, arrival_in_pieces_changes_nothing)
{
	for (unsigned seed = 1; seed <= streams / 4; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		bytes s = hostile(seed + 10000);
		tmpdir whole, pieces;
		result a = run({framecap, "-v", "--stats", "out"}, s, whole.path);
		result b = trickled(pieces.path, s, seed);
		ASSERT_EQ(b.code, 0);
		ASSERT_EQ(b.err, reference(s).stats);
		ASSERT_EQ(a.err, b.err);
		ASSERT_EQ(b.out, a.out);
		ASSERT_EQ(slurp(pieces / "out"), slurp(whole / "out"));
	}
}

// Runs of packets of one length, as a sender sends a file, and damaged at
// random: bits flipped, pieces cut out, start bytes and junk put in.
bytes damaged_runs(unsigned seed)
{
	std::mt19937 g(seed);
	auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
	const int lens[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 100, 500, 767};
	bytes s;
	int check = 0;
	for (int runs = pick(2, 6); runs > 0; runs--) {
		int len = lens[pick(0, 11)];
		int type = pick(0, 9) ? D : pick(0, 1) ? K : 2;
		for (int n = pick(1, std::min(600, 60000 / (len + 5))); n > 0; n--)
			s += pkt(type, random_bytes(static_cast<std::size_t>(len), g()), ++check & 0xFF);
		if (pick(0, 3) == 0)
			s += pkt(pick(0, 1) ? H : T, "", ++check & 0xFF);
	}
	for (int edits = pick(0, 8); edits > 0 && !s.empty(); edits--) {
		std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(s.size()) - 1));
		switch (pick(0, 3)) {
		case 0:
			s[at] = static_cast<char>(s[at] ^ (1 << pick(0, 7)));
			break;
		case 1:
			s.erase(at, static_cast<std::size_t>(pick(1, 30)));
			break;
		case 2:
			s.insert(at, 1, '\xF0');
			break;
		default:
			s.insert(at, random_bytes(static_cast<std::size_t>(pick(1, 10)), g()));
		}
	}
	return s;
}

// framecap takes a run of like DATA packets in one burst, and leaves the
// burst at any break: the file, the log and the figures must be what a
// plain reading of the stream says, wherever the damage falls (inside a
// burst, at its start, at a block's edge), read in whole blocks or as the
// bytes trickle in.
TEST(property, damaged_runs_of_like_packets)
{
	for (unsigned seed = 1; seed <= streams; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		bytes s = damaged_runs(seed);
		outcome want = reference(s);
		ASSERT_NO_FATAL_FAILURE(expect_from_a_file(s, want));
		if (seed % 8 == 0) {
			tmpdir dir;
			result r = trickled(dir.path, s, seed);
			ASSERT_EQ(r.err, want.stats);
			ASSERT_TRUE(r.out == want.log) << "the log differs";
			ASSERT_TRUE(slurp(dir / "out") == want.file) << "the file differs";
		}
	}
}

}  // namespace

namespace {

// Frames of one payload length, placed so that the edges of framecap's
// reads from a file (a block each) fall at every offset inside a frame in
// turn: whole frames up to the next edge, then junk to move the frame that
// edge cuts, after 1, 2, ... of its bytes.
bytes edge_stream(std::size_t len)
{
	const std::size_t f = len + 5;
	const bytes payload = random_bytes(len, static_cast<unsigned>(len));
	bytes s;
	int check = 1;
	auto frame = [&] { s += pkt(D, payload, check++ & 0xFF); };
	for (std::size_t before = 1; before < f; before++) {
		std::size_t edge = (s.size() + before + block - 1) / block * block;
		std::size_t start = edge - before;
		while (s.size() + f <= start)
			frame();
		s.append(start - s.size(), 'j');
		frame();
	}
	frame();
	return s;
}

TEST(property, block_edges_at_every_offset_of_a_frame)
{
	for (std::size_t len : {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 100, 255, 511, 766, 767}) {
		SCOPED_TRACE("payload length " + std::to_string(len));
		bytes s = edge_stream(len);
		outcome want = reference(s);
		ASSERT_NO_FATAL_FAILURE(expect_from_a_file(s, want));
	}
}

// A live feed that stops right after check bytes, and right after a start
// byte, with a pause each time: framecap must act on each packet then, and
// take up the frame after it where it stopped.
TEST(property, pauses_after_check_bytes_and_start_bytes)
{
	bytes s;
	std::vector<std::size_t> cuts;
	for (int i = 0; i < 60; i++) {
		bytes p = pkt(i % 7 ? 0x20 : 0x10, random_bytes(static_cast<std::size_t>(i * 13 % 40), i), (i + 1) & 0xFF);
		s += p;
		cuts.push_back(s.size());                  // right after the check byte
		cuts.push_back(s.size() + 1);              // right after the next start byte
		cuts.push_back(s.size() + 1 + i % 4);      // inside the next header
	}
	outcome want = reference(s);
	tmpdir dir;
	proc p = start({framecap, "-v", "--stats", "out"}, dir.path);
	std::string log;
	std::size_t at = 0, logged = 0;
	for (std::size_t cut : cuts) {
		cut = std::min(cut, s.size());
		if (cut <= at)
			continue;
		put(p.in, s.substr(at, cut - at));
		at = cut;
		// Every packet whose check byte is in is in the log before more comes.
		std::size_t due = reference(s.substr(0, at)).log.size();
		if (logged == due)
			usleep(2000);  // nothing to see: let framecap read what it has
		while (logged < due) {
			std::string l = line(p);
			ASSERT_NE(l, "") << "nothing logged after byte " << at;
			log += l;
			logged = log.size();
		}
	}
	result r = finish(p, s.substr(at));
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, want.stats);
	EXPECT_EQ(log + r.out, want.log);
	EXPECT_EQ(slurp(dir / "out"), want.file);
}

}  // namespace
