// streams.cpp: see streams.h.
#include "streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <random>
#include <sstream>

#include "files.h"

namespace t {

bytes raw(std::initializer_list<int> b)
{
	bytes s;
	for (int c : b)
		s += static_cast<char>(c);
	return s;
}

// Because 7 and 256 share no factor, i * 7 % 256 visits each byte value once in every 256
// consecutive indices (i = 37 gives 259 % 256 = 3). So any n of 256 or more holds all 256 values.
bytes all_values(std::size_t n)
{
	bytes s;
	for (std::size_t i = 0; i < n; i++)
		s += static_cast<char>(i * 7 % 256);
	return s;
}

bytes rep(std::size_t n, int byte)
{
	return bytes(n, static_cast<char>(byte));
}

// The length field counts the payload plus 5 framing bytes (start, type, two length bytes, check),
// high byte first. A 10-byte payload gives 15, written as 0x00 0x0F.
bytes pkt(int type, const bytes &payload, int check)
{
	std::size_t len = payload.size() + 5;
	return raw({0xF0, type, static_cast<int>(len >> 8), static_cast<int>(len & 0xFF)}) + payload +
		raw({check});
}

bytes random_bytes(std::size_t n, unsigned seed)
{
	// Each generator output is cut to its low 8 bits, and one seed always gives the same bytes.
	std::mt19937 g(seed);
	bytes s(n, '\0');
	for (auto &c : s)
		c = static_cast<char>(g());
	return s;
}

bytes run_in()
{
	bytes s;
	for (int i = 0; i < 4; i++)
		s += pkt(2, rep(192, 0), 252 + i);
	return s;
}

// Packet i carries len copies of 'a' + i % 26, and its check byte wraps from 255 to 0. payloads
// must point to a string.
bytes datas(int n, int from, std::size_t len, bytes *payloads)
{
	bytes s;
	for (int i = 0; i < n; i++) {
		bytes p = rep(len, 'a' + i % 26);
		s += pkt(0x20, p, (from + i) & 0xFF);
		*payloads += p;
	}
	return s;
}

bytes hostile(unsigned seed)
{
	std::mt19937 g(seed);
	auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
	// 0xF0 comes three times in ten, a value from 0 to 50 (a type byte in range) three times, and
	// any byte the rest.
	auto byte = [&] {
		int r = pick(0, 9);
		return r < 3 ? 0xF0 : r < 6 ? pick(0, 50) : pick(0, 255);
	};
	auto junk = [&](int n) {
		bytes s;
		for (int k = 0; k < n; k++)
			s += static_cast<char>(byte());
		return s;
	};
	const int types[] = {0x00, 0x01, 0x10, 0x20, 0x20, 0x20, 0x20, 2, 50};
	int seq = 0;
	bytes s;
	for (int pieces = pick(1, 40); pieces > 0; pieces--) {
		int kind = pick(0, 9);
		if (kind < 5) {  // a packet, mostly in sequence
			// A quarter of packets take the edge lengths 0 or 767; the rest take any length up to
			// 767.
			int len = pick(0, 3) == 0 ? (pick(0, 1) ? 0 : 767) : pick(0, 767);
			// Four in five follow the sequence; the others get 0xF0 or a random byte. seq follows
			// whatever was written, so a stray check moves the sequence on.
			int check = pick(0, 4) ? (seq + 1) & 0xFF : pick(0, 2) ? 0xF0 : pick(0, 255);
			seq = check;
			s += pkt(types[pick(0, 8)], junk(len), check);
		} else if (kind == 5) {
			s += junk(pick(0, 1) ? pick(0, 20) : pick(2000, 12000));
		} else if (kind == 6) {  // bad type bytes after a start byte
			s += raw({0xF0});
			for (int k = pick(1, 3); k > 0; k--)
				s += static_cast<char>(pick(0, 1) ? 0xF0 : pick(51, 255));
		} else if (kind == 7) {  // a length out of range, bytes enough behind it
			// These length fields include values with 0xF0 in a length byte, values just outside
			// the 5 to 772 span, and one pick from 773 to 1300.
			const int lens[] = {0, 4, 773, 0xFFFF, 0xF0F0, 0x00F0, 0xF020, pick(773, 1300)};
			int len = lens[pick(0, 7)];
			s += raw({0xF0, types[pick(0, 8)], len >> 8, len & 0xFF}) + junk(pick(0, 1300));
		} else {  // a packet cut short
			bytes p = pkt(D, junk(pick(0, 100)), (seq + 1) & 0xFF);
			// The frame is at least 5 bytes, so the cut keeps its start byte and always drops at
			// least its check byte.
			s += p.substr(0, static_cast<std::size_t>(pick(1, static_cast<int>(p.size()) - 1)));
		}
	}
	return s;
}

std::vector<framed> frames_of(const bytes &s)
{
	std::vector<framed> v;
	std::size_t i = 0;
	auto more = [&] { return i < s.size(); };
	auto next = [&] { return static_cast<int>(static_cast<unsigned char>(s[i++])); };
	int ch = 0, check = 0;
	std::size_t ch_at = 0;  // where ch was read
	for (;;) {
		while (ch != 0xF0) {
			if (!more())
				return v;
			ch_at = i;
			ch = next();
		}
		std::size_t start = ch_at;
		if (!more())
			return v;
		int type = next();
		// ch is still 0xF0, so the loop skips its scan, keeps start, and reads the following byte
		// as the type. In F0 99 20 ..., 0x99 is passed over and 0x20 becomes the type.
		if (type > 50)
			continue;
		if (i + 2 > s.size())
			return v;
		int hi = next();
		// ch becomes the low length byte. If the length is rejected and that byte is 0xF0, it
		// starts the next packet; for 0xF0F0 the scan restarts at the second 0xF0.
		ch_at = i;
		ch = next();
		int len = hi * 256 + ch - 5;
		if (len < 0 || len > 767)
			continue;
		if (i + static_cast<std::size_t>(len) + 1 > s.size())
			return v;
		bytes payload = s.substr(i, static_cast<std::size_t>(len));
		i += static_cast<std::size_t>(len);
		// prev is the check byte of the last packet framed, or 0 for the first.
		int before = check;
		check = next();
		v.push_back({type, payload, check, before, start, i});
		if (!more())
			return v;
		// The byte after a check byte goes into ch so the scan above can test it as a start.
		ch_at = i;
		ch = next();
	}
}

std::string sha256_of(const bytes &content)
{
	tmpdir d;
	spew(d / "f", content);
	std::string cmd = "sha256sum " + d / "f";
	FILE *p = popen(cmd.c_str(), "r");
	// 65 zeroed bytes keep the result terminated; a failed read returns what arrived, with the
	// test marked failed.
	char hex[65] = {};
	EXPECT_TRUE(p && std::fread(hex, 1, 64, p) == 64);
	if (p)
		pclose(p);
	return hex;
}

std::string signame(int sig)
{
	// This falls back to the decimal number when the signal has no abbreviation.
	const char *name = sigabbrev_np(sig);
	return name ? name : std::to_string(sig);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> v;
	// getline drops each newline, so a final newline adds no empty line, and empty text gives no
	// lines.
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return v;
}

std::string logline(const char *name, std::size_t length, int check)
{
	return std::string(name) + " length: " + std::to_string(length) + " check: " + std::to_string(check) +
		"\n";
}

std::string oos(int want, int saw)
{
	return "PACKET OUT OF SEQUENCE: Expected:" + std::to_string(want) + " Saw:" + std::to_string(saw) + "\n";
}

std::string summary(std::size_t packets, std::size_t datas, std::size_t written, std::size_t broken,
	std::size_t skipped, bool trailer)
{
	return "framecap: " + std::to_string(packets) + " packets, " + std::to_string(datas) + " DATA, " +
		std::to_string(written) + " bytes written, " + std::to_string(broken) + " out of sequence, " +
		std::to_string(skipped) + " bytes skipped, " + (trailer ? "TRAILER seen" : "no TRAILER") + "\n";
}

}  // namespace t
