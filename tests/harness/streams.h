// streams.h: packet streams built by hand, and the lines framecap is
// expected to say of them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "proc.h"

namespace t {

// The packet types.
constexpr int H = 0x00, T = 0x01, K = 0x10, D = 0x20;

bytes raw(std::initializer_list<int> b);
bytes all_values(std::size_t n);  // every byte value, many times over
bytes rep(std::size_t n, int byte);
bytes pkt(int type, const bytes &payload, int check);  // a well-formed frame
bytes random_bytes(std::size_t n, unsigned seed);
// What framepack sends before the HEADER: four frames of type 2, each of
// 192 zero bytes, with check bytes 252 to 255.
bytes run_in();
// n DATA packets of len bytes with check bytes from, from + 1, ...; what
// they carry is appended to payloads.
bytes datas(int n, int from, std::size_t len, bytes *payloads);

// A stream of good packets, junk, bad types and lengths, 0xF0 where it
// hurts, long runs across block boundaries, and cut packets.
bytes hostile(unsigned seed);

// A packet as the format frames it, and the check byte of the one before;
// where its start byte is, and the end of its check byte. A type byte out
// of range after the start byte is passed over: the packet's bytes are its
// start byte and the 4 + length bytes before end.
struct framed {
	int type;
	bytes payload;
	int check;
	int prev;
	std::size_t at = 0;
	std::size_t end = 0;
};

// The packets of s, read one byte at a time as simply as the format can be
// said. A packet counts once its check byte is in; the stream may end
// anywhere.
std::vector<framed> frames_of(const bytes &s);

// What sha256sum says of content: 64 hex digits.
std::string sha256_of(const bytes &content);

// "TERM" for SIGTERM, and so on: names for parameterized tests.
std::string signame(int sig);

// text cut into its lines, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// Expected log lines.
std::string logline(const char *name, std::size_t length, int check);
std::string oos(int want, int saw);

// The --stats and SIGUSR1 line for these figures.
std::string summary(std::size_t packets, std::size_t datas, std::size_t written, std::size_t broken,
	std::size_t skipped, bool trailer);

}  // namespace t
