// json.cpp: see json.h.
#include "json.h"

#include <cstring>

#include "fmt.h"
#include "meter.h"

namespace {

// No terminator is copied; the return points just past the text, where the next piece goes.
char *raw(char *p, const char *s)
{
	std::size_t n = std::strlen(s);
	std::memcpy(p, s, n);
	return p + n;
}

// The comma always comes first, since json_open has written the first members before any key.
char *key_of(char *p, const char *key)
{
	*p++ = ',';
	*p++ = '"';
	p = raw(p, key);
	*p++ = '"';
	*p++ = ':';
	return p;
}

// The length of the well-formed UTF-8 sequence at s (n bytes left), or 0.
std::size_t utf8(const unsigned char *s, std::size_t n)
{
	unsigned char c = s[0];
	// C0, C1 and F5 and up are never lead bytes; any other byte, continuation bytes included,
	// gives 0.
	std::size_t k = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
	if (k == 0 || k > n)
		return 0;
	for (std::size_t i = 1; i < k; i++)
		if ((s[i] & 0xC0) != 0x80)
			return 0;
	// No overlong forms, no surrogates, nothing past U+10FFFF.
	if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] >= 0xA0) || (c == 0xF0 && s[1] < 0x90) ||
		(c == 0xF4 && s[1] >= 0x90))
		return 0;
	return k;
}

}  // namespace

char *json_open(char *p, const char *time, const char *event)
{
	p = raw(p, "{\"time\":\"");
	// Exactly stamp_len bytes are copied, so time needs no terminator.
	std::memcpy(p, time, stamp_len);
	p = raw(p + stamp_len, "\",\"event\":\"");
	p = raw(p, event);
	*p++ = '"';
	return p;
}

char *json_num(char *p, const char *key, std::uint64_t v)
{
	return dec(key_of(p, key), v);
}

char *json_bool(char *p, const char *key, bool v)
{
	return raw(key_of(p, key), v ? "true" : "false");
}

char *json_str(char *p, const char *key, const char *s, std::size_t n)
{
	static const char hex[] = "0123456789abcdef";
	p = key_of(p, key);
	*p++ = '"';
	auto u = reinterpret_cast<const unsigned char *>(s);
	for (std::size_t i = 0; i < n;) {
		unsigned char c = u[i];
		if (c >= 0x80) {
			if (std::size_t k = utf8(u + i, n - i)) {
				std::memcpy(p, u + i, k);
				p += k;
				i += k;
				continue;
			}
		}
		if (c == '"' || c == '\\') {
			*p++ = '\\';
			*p++ = static_cast<char>(c);
		} else if (c == '\n') {
			p = raw(p, "\\n");
		} else if (c == '\t') {
			p = raw(p, "\\t");
		} else if (c < 0x20 || c >= 0x80) {
			p = raw(p, "\\u00");
			*p++ = hex[c >> 4];
			*p++ = hex[c & 15];
		} else {
			*p++ = static_cast<char>(c);
		}
		i++;
	}
	*p++ = '"';
	return p;
}

char *json_close(char *p)
{
	*p++ = '}';
	*p++ = '\n';
	return p;
}
