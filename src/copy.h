// copy.h: memcpy for the many short copies of small packets.
#ifndef FRAMECAP_COPY_H
#define FRAMECAP_COPY_H

#include <cstddef>
#include <cstring>

// The short copies are done in place rather than by a call: two overlapping
// moves of a fixed size cover any length up to twice that size.
inline void copy(unsigned char *d, const unsigned char *s, std::size_t n)
{
	if (n > 16) {
		std::memcpy(d, s, n);
	} else if (n >= 8) {
		std::memcpy(d, s, 8);
		std::memcpy(d + n - 8, s + n - 8, 8);
	} else if (n >= 4) {
		std::memcpy(d, s, 4);
		std::memcpy(d + n - 4, s + n - 4, 4);
	} else {
		for (std::size_t i = 0; i < n; i++)
			d[i] = s[i];
	}
}

#endif
