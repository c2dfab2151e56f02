// out.cpp: the output file, from open to close.
#include "packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "io.h"

std::string path;
int outfile = -1;

namespace {

// Payloads gather here and go to the file in whole, aligned pieces. The
// buffer's index is the file offset modulo its size, so a piece pushed out
// early, before waiting for input, leaves the later writes aligned.
constexpr std::size_t ocap = 1 << 16;
alignas(4096) unsigned char obuf[ocap];
std::size_t ohead;  // first byte not yet written
std::size_t otail;  // end of the bytes held

bool dropped;  // the file failed and was let go

[[noreturn]] void refuse(const char *why)
{
	std::fprintf(stderr, "framecap: %s: %s\n", path.c_str(), why);
	std::exit(1);
}

// The file failed: let it go, and go on with whatever else is served.
void drop(int err)
{
	warn(path.c_str(), err);
	close(outfile);
	outfile = -1;
	ohead = otail = 0;
	dropped = true;
	served();
}

}  // namespace

// `framecap f < f` would empty the very capture it is to read, and
// `framecap -v f > f` or `framecap f 2> f` would mix the log or a message
// into it; `framecap /dev/stdin` on a pipe would write into its own input.
// Opening a FIFO waits for its reader; the time limit and the ending signals
// are armed by then and break the wait.
void out_open(const std::string &name)
{
	path = name;
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		if (same_file(0, st))
			refuse("input file is output file");
		if (verbose && same_file(1, st))
			refuse("output file is standard output");
		if (same_file(2, st))  // any run may have a message to give
			refuse("output file is standard error");
	}
	while ((outfile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
		if (errno != EINTR) {
			warn(path.c_str(), errno);
			std::exit(1);
		}
		take_signals();
	}
}

void out_write()
{
	while (ohead < otail) {
		std::size_t k = put_all(outfile, obuf + ohead, otail - ohead, signal_pending);
		ohead += k;
		tally.written += k;
		if (ohead == otail)
			break;
		if (!signal_pending())
			return drop(errno);
		take_signals();
	}
	if (otail == ocap)
		ohead = otail = 0;
}

void out_put(const unsigned char *p, std::size_t n)
{
	if (n < ocap - otail) {  // most packets: room to spare
		copy(obuf + otail, p, n);
		otail += n;
		return;
	}
	while (n > 0 && outfile >= 0) {
		std::size_t k = std::min(n, ocap - otail);
		copy(obuf + otail, p, k);
		otail += k;
		p += k;
		n -= k;
		if (otail == ocap)
			out_write();
	}
}

void out_close()
{
	if (outfile < 0)
		return;
	out_write();
	if (outfile >= 0 && close(outfile) != 0)
		warn(path.c_str(), errno);
	outfile = -1;
	ohead = otail = 0;
}

bool out_failed()
{
	return dropped;
}
