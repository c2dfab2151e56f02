// meta.h: what a sender may say of a file in the payloads of its HEADER
// and TRAILER packets, which the framing gives no meaning of their own:
//
//   HEADER   name=fw%20v2.bin\n  the file's base name, bytes below 0x21,
//            size=120000\n       '%' and from 0x7F up written as %XX; its size
//   TRAILER  sha256=<64 hex>\n   the SHA-256 of the file's bytes
//
// Lines "key=value\n", keys of a-z, 0-9 and '-'. Unknown keys are passed
// over; a payload that is not such lines is no metadata at all. Shared by
// framepack, which writes them, and framecap, which checks a file by them.
#ifndef FRAMECAP_META_H
#define FRAMECAP_META_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sha.h"

struct meta {
	bool any = false;         // the HEADER carried metadata
	bool named = false;
	std::string name;         // decoded
	bool sized = false;
	std::uint64_t size = 0;
	bool size_unreadable = false;  // size= given, but not a number, or twice with two values
};

// The HEADER payload for a file named name (nullptr: none) of size bytes
// (-1: not known), within max bytes: a name that would not fit is left out.
std::string meta_header(const char *name, std::int64_t size, std::size_t max);

// The TRAILER payload for a file with digest d.
std::string meta_trailer(const unsigned char d[sha_len]);

// What a HEADER payload says; false (m.any) if it is not metadata.
meta meta_of_header(const unsigned char *p, std::size_t n);

// The digest a TRAILER payload gives, into d: none, one, or one that cannot
// be read (not 64 hex digits, or two that differ).
enum class digest_said { none, given, unreadable };
digest_said meta_digest(const unsigned char *p, std::size_t n, unsigned char d[sha_len]);

// A name that may be used as a file's name where we put it: one path
// component, not empty, . or .., with no NUL or control byte.
bool meta_name_ok(const std::string &name);

#endif
