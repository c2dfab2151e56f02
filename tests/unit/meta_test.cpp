// What a sender says of a file in its HEADER and TRAILER, read and written.
#include <gtest/gtest.h>

#include <string>

#include "meta.h"

namespace {

// Passes the string's bytes with their length from size(), so names holding a zero byte reach
// meta_of_header whole.
meta header(const std::string &p)
{
	return meta_of_header(reinterpret_cast<const unsigned char *>(p.data()), p.size());
}

TEST(meta, header_payloads)
{
	struct header_case {
		const char *name;
		std::string payload;
		bool any, named;
		std::string file;
		bool sized;
		std::uint64_t size;
		bool unreadable = false;  // a size given that cannot be read
	};
	// A payload counts (any) only if every line is a lowercase key, '=' and a value ending in a
	// newline. Unknown keys are passed over unchecked. A bad name escape or a space leaves named
	// false but any true. A size past what 64 bits hold, or two different sizes, is marked
	// unreadable rather than taken.
	const header_case cases[] = {
		{"name_and_size", "name=fw%20v2.bin\nsize=120000\n", true, true, "fw v2.bin", true, 120000},
		{"unknown_keys_passed_over", "os-ver=3\nsize=5\nx1=%%\n", true, false, "", true, 5},
		{"any_byte_escaped", "name=%00%FF%25a\n", true, true, std::string("\0\xFF%a", 4), false, 0},
		{"size_zero", "size=0\n", true, false, "", true, 0},
		{"size_of_19_digits", "size=9999999999999999999\n", true, false, "", true, 9999999999999999999u},
		{"size_of_20_digits", "size=10000000000000000000\n", true, false, "", false, 0, true},
		{"size_not_a_number", "size=12k\n", true, false, "", false, 0, true},
		{"size_without_digits", "size=\n", true, false, "", false, 0, true},
		{"size_twice", "size=5\nsize=5\n", true, false, "", true, 5},
		{"size_twice_two_values", "size=5\nsize=6\n", true, false, "", false, 0, true},
		{"name_with_a_bad_escape", "name=a%2\n", true, false, "", false, 0},
		{"name_with_a_space", "name=a b\n", true, false, "", false, 0},
		{"empty", "", false, false, "", false, 0},
		{"no_last_newline", "size=5", false, false, "", false, 0},
		{"a_line_without_a_key", "=5\n", false, false, "", false, 0},
		{"a_key_in_capitals", "Size=5\n", false, false, "", false, 0},
		{"binary", std::string("\x01\x02\n", 3), false, false, "", false, 0},
	};
	for (const header_case &c : cases) {
		meta m = header(c.payload);
		EXPECT_EQ(m.any, c.any) << c.name;
		EXPECT_EQ(m.named, c.named) << c.name;
		// The name and size are compared only when the case expects one, since they are not
		// otherwise asserted.
		if (c.named) {
			EXPECT_EQ(m.name, c.file) << c.name;
		}
		EXPECT_EQ(m.sized, c.sized) << c.name;
		EXPECT_EQ(m.size_unreadable, c.unreadable) << c.name;
		if (c.sized) {
			EXPECT_EQ(m.size, c.size) << c.name;
		}
	}
}

TEST(meta, trailer_digests)
{
	// Sixty-four lowercase hex digits, the length a sha256 line must carry.
	const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
	// meta_digest fills d with the digest bytes. sha_hex writes them back in lowercase, so the
	// uppercase line below compares equal to hex.
	unsigned char d[sha_len];
	auto digest = [&](const std::string &p) {
		return meta_digest(reinterpret_cast<const unsigned char *>(p.data()), p.size(), d);
	};
	// ASSERT, not EXPECT: the next check reads d, which only a given digest fills.
	ASSERT_EQ(digest("sha256=" + hex + "\n"), digest_said::given);
	EXPECT_EQ(sha_hex(d), hex);
	std::string upper = hex;
	for (char &c : upper)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	EXPECT_EQ(digest("x=1\nsha256=" + upper + "\n"), digest_said::given);
	EXPECT_EQ(sha_hex(d), hex);
	// The same digest twice is accepted. Two different values, or a good one followed by a bad
	// one, make it unreadable.
	EXPECT_EQ(digest("sha256=" + hex + "\nsha256=" + hex + "\n"), digest_said::given) << "twice, the same";
	const struct {
		const char *name;
		std::string payload;
		digest_said said;
	} cases[] = {
		{"63_digits", "sha256=" + hex.substr(1) + "\n", digest_said::unreadable},
		{"65_digits", "sha256=" + hex + "0\n", digest_said::unreadable},
		{"not_hex", "sha256=" + hex.substr(1) + "g\n", digest_said::unreadable},
		{"empty", "sha256=\n", digest_said::unreadable},
		{"twice_two_values", "sha256=" + hex + "\nsha256=" + upper.substr(0, 63) + "0\n", digest_said::unreadable},
		{"good_then_bad", "sha256=" + hex + "\nsha256=zz\n", digest_said::unreadable},
		{"no_newline", "sha256=" + hex, digest_said::none},
		{"none_given", "size=5\n", digest_said::none},
	};
	// Without a sha256 line ending in a newline, the result is none, not unreadable.
	for (const auto &c : cases)
		EXPECT_EQ(digest(c.payload), c.said) << c.name;
}

// What framepack writes, framecap reads back: any name, escaped as need be,
// and one too long for the payload left out rather than cut.
TEST(meta, header_written_reads_back)
{
	// Names with a space, a percent sign, control bytes and 0xFF must all survive the escaping and
	// read back unchanged.
	for (std::string name : {std::string("fw.bin"), std::string("a b%c"), std::string("\x01\x7F\xFF", 3), std::string("~!")}) {
		std::string p = meta_header(name.c_str(), 42, 767);
		meta m = header(p);
		EXPECT_TRUE(m.named) << p;
		EXPECT_EQ(m.name, name) << p;
		EXPECT_TRUE(m.sized) << p;
		EXPECT_EQ(m.size, 42u) << p;
	}
	// A size of -1 leaves the size line out, and a null name leaves the name line out.
	EXPECT_EQ(meta_header("fw.bin", -1, 767), "name=fw.bin\n");
	EXPECT_EQ(meta_header(nullptr, 7, 767), "size=7\n");
	// "name=" (5) plus 754 bytes plus a newline (1) is 760, and "size=7\n" (7) makes 767, the
	// limit passed. A 755-byte name makes 768, so the name is dropped whole and the size is kept.
	std::string name(760, 'n');
	EXPECT_EQ(meta_header(name.c_str(), 7, 767), "size=7\n") << "the name does not fit";
	EXPECT_EQ(meta_header(name.substr(0, 754).c_str(), 7, 767), "name=" + name.substr(0, 754) + "\nsize=7\n")
		<< "767 bytes: the most a HEADER carries";
	EXPECT_EQ(meta_header(name.substr(0, 755).c_str(), 7, 767), "size=7\n") << "768 bytes";
}

TEST(meta, names_a_file_may_have)
{
	// Leading dots and non-ASCII bytes are allowed. Only "." and "..", a slash, a zero byte,
	// control bytes and 0x7F are refused.
	for (const char *ok : {"fw.bin", "a b", "..a", "~", "\xC3\xA9"})
		EXPECT_TRUE(meta_name_ok(ok)) << ok;
	for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("/"),
		     std::string("a\0b", 3), std::string("a\nb"), std::string("a\x1F"), std::string("a\x7F")})
		EXPECT_FALSE(meta_name_ok(bad)) << bad;
}

}  // namespace
