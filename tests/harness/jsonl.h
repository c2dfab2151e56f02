// jsonl.h: the lines of framecap's --json log read back by a reader of our
// own, strict as RFC 8259 is: one flat object a line, its strings checked
// for well-formed UTF-8 and their escapes undone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace t {

struct jvalue {
	enum kind { string, number, boolean, null } is = null;
	std::string s;        // a string, undone; a number as written
	std::uint64_t n = 0;  // a number that is a whole one, not negative
	bool whole = false;   // ... and it was
	bool b = false;
};

using jobject = std::map<std::string, jvalue>;

// The object on line (no newline), or why it is not one: false, with why
// set. A key given twice is an error.
bool parse_json(const std::string &line, jobject &o, std::string &why);

// Every line of text parsed; a line that is not an object fails the test.
std::vector<jobject> json_lines(const std::string &text);

// The field, or a failure of the test when it is missing or of another kind.
std::string str(const jobject &o, const char *key);
std::uint64_t num(const jobject &o, const char *key);
bool flag(const jobject &o, const char *key);

// The objects of lines whose "event" is event.
std::vector<jobject> events(const std::vector<jobject> &lines, const char *event);

}  // namespace t
