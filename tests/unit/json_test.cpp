// The --json log's strings: escaped so that any bytes at all make a line
// that is valid JSON and valid UTF-8.
#include <gtest/gtest.h>

#include "json.h"
#include "jsonl.h"
#include "streams.h"

using namespace t;

namespace {

// "s" as a field of a line, and the field's value as a reader sees it.
std::string field_of(const bytes &s)
{
	char buf[6 * 64 + 64];
	char *p = json_str(buf, "s", s.data(), s.size());
	return std::string(buf, p);
}

TEST(json, strings_are_escaped_and_stay_utf8)
{
	struct json_case {
		const char *name;
		bytes in;
		const char *out;  // the field as written
	};
	const json_case cases[] = {
		{"plain", "name.bin", R"(,"s":"name.bin")"},
		{"quote_and_backslash", "a\"b\\c", R"(,"s":"a\"b\\c")"},
		{"newline_and_tab", "a\nb\tc", R"(,"s":"a\nb\tc")"},
		{"control_bytes", bytes("\x00\x01\x1f\x7f", 4), ",\"s\":\"\\u0000\\u0001\\u001f\x7f\""},
		{"utf8_kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ",\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
		{"lone_continuation", "\x80", R"(,"s":"\u0080")"},
		{"overlong_two", "\xc0\x80", R"(,"s":"\u00c0\u0080")"},
		{"overlong_three", "\xe0\x80\x80", R"(,"s":"\u00e0\u0080\u0080")"},
		{"surrogate", "\xed\xa0\x80", R"(,"s":"\u00ed\u00a0\u0080")"},
		{"past_the_last", "\xf4\x90\x80\x80", R"(,"s":"\u00f4\u0090\u0080\u0080")"},
		{"no_such_lead", "\xf8\x80\x80", R"(,"s":"\u00f8\u0080\u0080")"},
		{"lead_ff", "\xff\xfe", R"(,"s":"\u00ff\u00fe")"},
		{"cut_short", "a\xe2\x82", R"(,"s":"a\u00e2\u0082")"},
		{"good_after_bad", "\xff\xc3\xa9", ",\"s\":\"\\u00ff\xc3\xa9\""},
	};
	for (const json_case &c : cases) {
		std::string f = field_of(c.in);
		EXPECT_EQ(f, c.out) << c.name;
		jobject o;
		std::string why;
		EXPECT_TRUE(parse_json("{" + f.substr(1) + "}", o, why)) << c.name << ": " << why;
	}
}

// Every byte value, and every pair, comes out as a line a strict reader
// takes, and no longer than json_max says.
TEST(json, any_bytes_make_valid_json)
{
	bytes s = all_values(3) + random_bytes(40, 7);
	for (std::size_t at = 0; at + 2 <= s.size(); at++) {
		bytes in = s.substr(at, 8);
		std::string f = field_of(in);
		EXPECT_LE(f.size() - 5, json_max(in.size()));
		jobject o;
		std::string why;
		EXPECT_TRUE(parse_json("{" + f.substr(1) + "}", o, why)) << why;
	}
}

}  // namespace
