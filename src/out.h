// out.h: the output file, from open to close; with --each, one file after
// another. Each file has one record, and one rule says whether it is whole.
#ifndef FRAMECAP_OUT_H
#define FRAMECAP_OUT_H

#include <cstddef>
#include <cstdint>
#include <string>

// A file of the capture, from the packet that begins it to its verdict.
// Without --each there is one, begun at the start of the run, named or not.
struct file {
	std::string path;     // its name; empty when none was given
	unsigned num;         // --each: 1, 2, ...; 0 without it
	bool begun;           // packets belong to it now, whether or not it is open
	bool failed;          // it could not be opened, written or closed
	bool broke;           // one of its packets broke the sequence
	bool trailer;         // a TRAILER closed it
	std::uint64_t bytes;  // bytes written to it
	// What its sender said of it: with a HEADER's metadata (and a file to
	// write) its digest is worked out, and a size or a digest given must
	// match what was written.
	bool meta;
	bool sized;
	std::uint64_t size;
	bool digest;    // the TRAILER gave one
	bool verified;  // ... and it matched
};

extern file cur;               // the file begun, or the last one
extern int outfile;            // its descriptor; -1 when there is none
extern std::uint64_t written;  // bytes that reached the output files

// The one rule: a TRAILER closed it, no packet of it broke the sequence,
// and every byte of it reached the file.
inline bool whole(const file &f)
{
	return f.trailer && !f.broke && !f.failed && (!f.sized || f.bytes == f.size) && (!f.digest || f.verified);
}

// Begin the first file and create or empty name (none when empty), or
// refuse and end the run before anything is read.
void out_open(const std::string &name);
bool out_next();   // --each: a HEADER or DATA packet begins the next file; open?

// A HEADER with payload p of n bytes. With --once or --each, one that comes
// while a file has had DATA means the sender began again: with --each that
// file ends, incomplete, and the next begins; with --once the file is
// emptied and begins again. Its metadata then goes to the file. Returns
// whether a file ended, to be told of.
bool out_header(const unsigned char *p, std::size_t n);

// The payload of the TRAILER about to close the file: its digest.
void out_trailer(const unsigned char *p, std::size_t n);

extern unsigned verified;  // files whose digest matched
void out_put(const unsigned char *p, std::size_t n);  // append, buffered
void out_write();  // what the buffer holds to the file
void out_close(bool trailer);  // write what is held and close; by a TRAILER?
bool out_lost();   // a file failed and was let go

// Say how the file that ended last came out, once, after its log lines:
// with --each and --stats, "NAME: N bytes, whole" for every file; under
// --once or --each, "NAME: incomplete, no TRAILER" and the like for one
// that is not whole.
void out_tell();

// --each, at the end: say once that files NAME.k past the last one written
// are there, left by an earlier run, and no part of this batch.
void out_leftovers();
bool out_whole();  // every file that ended so far was whole

#endif
