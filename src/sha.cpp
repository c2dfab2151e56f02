// sha.cpp: see sha.h. OpenSSL's libcrypto: it uses the processor's SHA
// instructions where there are some.
#include "sha.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>

// SHA-256 through libcrypto's EVP digest calls. sha_begin makes the context on first use and
// starts it again each time, so one sha can serve file after file, and sha_add and sha_end need
// sha_begin called first. sha_hex writes the 32 bytes as 64 lowercase hex digits, the high nibble
// of each byte first.
void sha_begin(sha &s)
{
	if (!s.ctx && !(s.ctx = EVP_MD_CTX_new())) {
		std::fputs("out of memory for a digest\n", stderr);
		std::abort();
	}
	EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(s.ctx), EVP_sha256(), nullptr);
}

void sha_add(sha &s, const void *p, std::size_t n)
{
	EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(s.ctx), p, n);
}

void sha_end(sha &s, unsigned char out[sha_len])
{
	unsigned n = 0;
	EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(s.ctx), out, &n);
}

std::string sha_hex(const unsigned char d[sha_len])
{
	static const char hex[] = "0123456789abcdef";
	std::string s;
	for (std::size_t i = 0; i < sha_len; i++) {
		s += hex[d[i] >> 4];
		s += hex[d[i] & 15];
	}
	return s;
}
