// hash.h: the SHA-256 of the file being written, worked out beside the
// capture in a thread of its own. The capture stays one thread: it hands
// over copies of what it writes, and waits only when the hasher is a whole
// queue behind, or for the verdict.
#ifndef FRAMECAP_HASH_H
#define FRAMECAP_HASH_H

#include <cstddef>

#include "sha.h"

void hash_begin();                                    // a file whose digest is wanted begins
void hash_add(const unsigned char *p, std::size_t n);  // its next bytes
void hash_end(unsigned char out[sha_len]);            // every byte added is in: the digest

#endif
