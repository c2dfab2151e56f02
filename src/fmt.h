// fmt.h: lines put together by hand. printf's machinery would cost several
// times the rest of what a small packet takes, and these are safe in a
// signal handler, which printf is not.
#ifndef FRAMECAP_FMT_H
#define FRAMECAP_FMT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fmt {

// The digits of 0 to 999, looked up: every log line has two such numbers.
struct digits {
	char d[3];
	unsigned char n;
};

inline constexpr std::array<digits, 1000> small = [] {
	std::array<digits, 1000> t{};
	for (int v = 0; v < 1000; v++) {
		digits &e = t[static_cast<std::size_t>(v)];
		e.n = v < 10 ? 1 : v < 100 ? 2 : 3;
		for (int i = e.n - 1, x = v; i >= 0; i--, x /= 10)
			e.d[i] = static_cast<char>('0' + x % 10);
	}
	return t;
}();

}  // namespace fmt

// Decimal digits of v at p, which has room for three more than they take;
// returns their end.
inline char *dec(char *p, std::uint64_t v)
{
	if (v < fmt::small.size()) {
		std::memcpy(p, fmt::small[v].d, 3);
		return p + fmt::small[v].n;
	}
	char tmp[20];
	int n = 0;
	do
		tmp[n++] = static_cast<char>('0' + v % 10);
	while ((v /= 10) != 0);
	while (n > 0)
		*p++ = tmp[--n];
	return p;
}

// The string literal s at p; returns its end.
template <std::size_t n> char *text(char *p, const char (&s)[n])
{
	std::memcpy(p, s, n - 1);
	return p + n - 1;
}

// A string of our own that is not a literal, at most most characters of
// it: the room for it is known however long it is.
inline char *text(char *p, const char *s, std::size_t most)
{
	std::size_t n = strnlen(s, most);
	std::memcpy(p, s, n);
	return p + n;
}

#endif
