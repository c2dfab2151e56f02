// pack.h: framepack's stream, from the file read to the packets written.
#ifndef FRAMECAP_PACK_H
#define FRAMECAP_PACK_H

// Read fd to its end and write it to standard output as a stream of
// packets with chunk payload bytes each. Live input (a pipe, a terminal) is
// never held back. name is fd's, for messages.
void pack(int fd, const char *name, bool live, int chunk);

// "framepack: what: reason" and status 1, with the line put back.
[[noreturn]] void die(const char *what, int err);

#endif
