// sha.h: SHA-256, from the system's crypto library, for both programs.
#ifndef FRAMECAP_SHA_H
#define FRAMECAP_SHA_H

#include <cstddef>
#include <string>

constexpr std::size_t sha_len = 32;

// One digest under way. Begun again for each file; the context is made once.
struct sha {
	void *ctx = nullptr;
};

void sha_begin(sha &s);
void sha_add(sha &s, const void *p, std::size_t n);
void sha_end(sha &s, unsigned char out[sha_len]);

// The digest in lowercase hex, as sha256sum prints it.
std::string sha_hex(const unsigned char d[sha_len]);

#endif
