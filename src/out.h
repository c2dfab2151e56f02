// out.h: the output file, from open to close; with --each, one file after
// another. Each file has one record, and one rule says whether it is whole.
//
// With --once or --each a file is written as NAME.part and takes its name
// only once it is whole, on disk for good (written, synced, renamed, its
// directory synced); one that is not stays NAME.part. Without them the
// file is written under its name, as it comes. A regular file being
// written is locked: one writer to a name. Outputs that are not regular
// files (a FIFO, a terminal) are written as they are.
//
// Acting on a packet never waits here. What may wait (a write to a slow
// reader, an open of a FIFO) is done by the calls that say so, which the run
// makes between packets: each returns false when a signal broke it off, and
// takes up again where it stopped when called again.
#ifndef FRAMECAP_OUT_H
#define FRAMECAP_OUT_H

#include <cstddef>
#include <cstdint>
#include <string>

// A file of the capture, from the packet that begins it to its verdict.
// Without --each there is one, begun at the start of the run, named or not.
struct file {
	std::string path;     // its name; empty when none was given
	std::string part;     // what is written while it comes: path.part, or path
	bool made;            // ... that was created
	std::string sent;     // the name its sender gave, or ""
	std::string refused;  // ... when the file system found it too long: where it would have gone
	std::string sha;      // the SHA-256 of what was written, when worked out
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
	bool size_unreadable;    // a size was given that cannot be read
	bool digest;             // the TRAILER gave one
	bool verified;           // ... and it matched
	bool digest_unreadable;  // the TRAILER gave one that cannot be read
};

// What its sender said of it, it is not: its size or digest differ, or
// cannot be read.
inline bool not_as_said(const file &f)
{
	return f.size_unreadable || (f.sized && f.bytes != f.size) || f.digest_unreadable || (f.digest && !f.verified);
}

// The one rule: a TRAILER closed it, no packet of it broke the sequence,
// every byte of it reached the file, and it is what its sender said.
inline bool whole(const file &f)
{
	return f.trailer && !f.broke && !f.failed && !not_as_said(f);
}

const file &out_file();          // the file begun, or the last one
std::uint64_t out_written();     // bytes that reached the output files
unsigned out_files_verified();   // files whose digest matched
// Every file that ended so far was whole; without --once or --each, none
// was other than its sender said.
bool out_all_whole();

// Begin the first file: name (none when empty), whose directory must be
// one to write in. Without --once or --each, name is created or emptied
// now; with them, nothing is created before the first packet of a file.
// Ready; refused (said: the run must not begin); or a signal broke an open
// off.
enum class start { ready, refused, broken };
start out_start(const std::string &name);

// Acting on packets.
bool out_open();  // DATA goes to a file now
// Acting on a packet of this type needs a wait first (the file written out
// before it closes, the next file opened): out_ready, then act.
bool out_waits(unsigned char type);
bool out_ready(unsigned char type, const unsigned char *p, std::size_t n);
// Append a payload; true when the buffer is past its edge, for out_drain
// before the next.
bool out_put(const unsigned char *p, std::size_t n);

// The same for many payloads at once: where the next goes, and how far it
// is to the buffer's edge (a payload may cross it; the next may not). Past
// the edge there is room for a payload and out_slack bytes more, which a
// short copy may write and not use. out_took says where they end.
constexpr std::size_t out_slack = 32;
unsigned char *out_space(std::size_t &to_edge);
bool out_took(unsigned char *end);
void out_broke();  // a packet of the file broke the sequence
// A HEADER with payload p of n bytes. With --once, one that comes while a
// file has had DATA means the sender began again: the file is emptied and
// begins again. Its metadata goes to the file.
void out_header(const unsigned char *p, std::size_t n);
// The TRAILER with payload p of n bytes closes the file, written out
// already; its digest is checked.
void out_trailer(const unsigned char *p, std::size_t n);

// What may wait.
bool out_drain();              // the buffer past its edge, out
bool out_push();               // all the buffer holds, out, before the run waits for input
bool out_close(bool trailer);  // write what is held and close; by a TRAILER?
bool out_lost();               // a file failed and was let go

// Say how the file that ended last came out, once, after its log lines:
// with --each and --stats, "NAME: N bytes, whole" for every file; with
// --names, the name it took, whole or not; under --once or --each,
// "NAME: incomplete, no TRAILER; kept as NAME.part" and the like for one
// that is not whole. A whole file's --exec command follows.
bool out_untold();
bool out_tell();

#endif
