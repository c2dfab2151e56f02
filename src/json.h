// json.h: the --json log: one JSON object a line, put together in place
// as the text log's lines are. Strings are escaped as RFC 8259 has them;
// a byte that is not part of well-formed UTF-8 is written as \u00XX, the
// character of its value, so that every line stays UTF-8.
#ifndef FRAMECAP_JSON_H
#define FRAMECAP_JSON_H

#include <cstddef>
#include <cstdint>
#include <string>

// The longest a string may come out: six bytes for each byte of it.
constexpr std::size_t json_max(std::size_t n)
{
	return 6 * n + 2;
}

// {"time":"TIME","event":"EVENT": the start of every line; time is
// stamp_len bytes (meter.h).
char *json_open(char *p, const char *time, const char *event);
char *json_num(char *p, const char *key, std::uint64_t v);
char *json_bool(char *p, const char *key, bool v);
char *json_str(char *p, const char *key, const char *s, std::size_t n);
inline char *json_str(char *p, const char *key, const std::string &s)
{
	return json_str(p, key, s.data(), s.size());
}
char *json_close(char *p);  // }\n

#endif
