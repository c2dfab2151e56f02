// meta.cpp: see meta.h.
#include "meta.h"

#include <cstring>

namespace {

// The value of one hex digit, in either case; -1 for any other byte.
int hexval(unsigned char c)
{
	return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The key=value lines of a payload, each handed to f(key, value); false if
// the payload is not such lines.
template <class F> bool lines(const unsigned char *p, std::size_t n, F f)
{
	// Every line must end in a newline, so the memchr below always finds one; an empty payload is
	// no metadata.
	if (n == 0 || p[n - 1] != '\n')
		return false;
	std::size_t at = 0;
	while (at < n) {
		const unsigned char *nl = static_cast<const unsigned char *>(std::memchr(p + at, '\n', n - at));
		std::size_t end = static_cast<std::size_t>(nl - p);
		std::size_t eq = at;
		while (eq < end && ((p[eq] >= 'a' && p[eq] <= 'z') || (p[eq] >= '0' && p[eq] <= '9') || p[eq] == '-'))
			eq++;
		// An empty key, a line with no '=', or a key byte outside a-z, 0-9 and '-' (an uppercase
		// letter, say) rejects the whole payload. An empty value, as in "size=\n", still reaches
		// f.
		if (eq == at || eq == end || p[eq] != '=')
			return false;
		f(std::string(reinterpret_cast<const char *>(p + at), eq - at),
			std::string(reinterpret_cast<const char *>(p + eq + 1), end - eq - 1));
		at = end + 1;
	}
	return true;
}

// name=: printable ASCII but '%', and %XX for any other byte.
bool decode(const std::string &v, std::string &out)
{
	out.clear();
	for (std::size_t i = 0; i < v.size(); i++) {
		unsigned char c = static_cast<unsigned char>(v[i]);
		if (c == '%') {
			// A '%' needs two bytes after it: for "%2" at the end, i + 2 equals the size, and the
			// value is refused.
			int hi = i + 2 < v.size() ? hexval(static_cast<unsigned char>(v[i + 1])) : -1;
			int lo = hi >= 0 ? hexval(static_cast<unsigned char>(v[i + 2])) : -1;
			if (lo < 0)
				return false;
			out += static_cast<char>(hi * 16 + lo);
			i += 2;
		} else if (c < 0x21 || c >= 0x7F) {
			return false;
		} else {
			out += static_cast<char>(c);
		}
	}
	return true;
}

bool number(const std::string &v, std::uint64_t &out)
{
	// At most 19 digits, so out * 10 + digit stays below 2^64. Leading zeros are accepted.
	if (v.empty() || v.size() > 19)
		return false;
	out = 0;
	for (char c : v) {
		if (c < '0' || c > '9')
			return false;
		out = out * 10 + static_cast<std::uint64_t>(c - '0');
	}
	return true;
}

}  // namespace

std::string meta_header(const char *name, std::int64_t size, std::size_t max)
{
	std::string sized = size >= 0 ? "size=" + std::to_string(size) + "\n" : "";
	if (!name)
		return sized;
	static const char hex[] = "0123456789ABCDEF";
	std::string named = "name=";
	for (const char *c = name; *c; c++) {
		unsigned char b = static_cast<unsigned char>(*c);
		if (b < 0x21 || b == '%' || b >= 0x7F) {
			named += '%';
			named += hex[b >> 4];
			named += hex[b & 15];
		} else {
			named += static_cast<char>(b);
		}
	}
	named += "\n";
	// A name that does not fit is dropped, not cut: with max 12, "name=a\n" (7) and "size=5\n" (7)
	// give only the size line.
	return named.size() + sized.size() <= max ? named + sized : sized;
}

std::string meta_trailer(const unsigned char d[sha_len])
{
	return "sha256=" + sha_hex(d) + "\n";
}

meta meta_of_header(const unsigned char *p, std::size_t n)
{
	meta m;
	bool ok = lines(p, n, [&](const std::string &k, const std::string &v) {
		std::uint64_t size = 0;
		if (k == "name") {
			// A later name= line replaces an earlier one.
			m.named = decode(v, m.name);
		} else if (k == "size") {
			// For "size=5\nsize=6\n", the second line clears sized and sets size_unreadable. That
			// flag stays set even if a third line gives a size.
			bool ok = number(v, size) && !(m.sized && size != m.size);
			m.size_unreadable |= !ok;
			m.sized = ok;
			m.size = size;
		}
	});
	if (!ok)
		return meta{};
	m.any = true;
	return m;
}

digest_said meta_digest(const unsigned char *p, std::size_t n, unsigned char d[sha_len])
{
	std::string hex;
	bool seen = false, twice = false;
	bool ok = lines(p, n, [&](const std::string &k, const std::string &v) {
		if (k != "sha256")
			return;
		// Repeating the same digest is accepted; only a different one makes it unreadable.
		twice |= seen && v != hex;
		seen = true;
		hex = v;
	});
	if (!ok || !seen)
		return digest_said::none;
	if (twice || hex.size() != 2 * sha_len)
		return digest_said::unreadable;
	for (std::size_t i = 0; i < sha_len; i++) {
		int hi = hexval(static_cast<unsigned char>(hex[2 * i])), lo = hexval(static_cast<unsigned char>(hex[2 * i + 1]));
		if (hi < 0 || lo < 0)
			return digest_said::unreadable;
		d[i] = static_cast<unsigned char>(hi * 16 + lo);
	}
	return digest_said::given;
}

bool meta_name_ok(const std::string &name)
{
	if (name.empty() || name == "." || name == "..")
		return false;
	for (char c : name) {
		unsigned char b = static_cast<unsigned char>(c);
		// Refusing '/' keeps the name to one path component. Bytes from 0x80 up pass.
		if (b < 0x20 || b == 0x7F || c == '/')
			return false;
	}
	return true;
}
