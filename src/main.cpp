// framecap: capture the file carried in a framed packet stream.
//
// Reads the stream on standard input and writes the payloads of its DATA
// packets, in order, to one output file until a TRAILER packet closes it.
// With -v every HEADER, TRAILER, KEY IN and DATA packet is logged on
// standard output, with a warning for each check byte out of sequence.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>

#include "actions.h"
#include "cli.h"
#include "input.h"
#include "io.h"
#include "out.h"
#include "packet.h"
#include "run.h"
#include "say.h"

int main(int argc, char **argv)
{
	prog = "framecap";
	bool no_out = fcntl(1, F_GETFD) < 0;
	if (!std_fds(true))
		return 1;
	std::signal(SIGPIPE, SIG_IGN);  // a log reader that goes away must not end the capture

	std::string name;
	bool named = options(argc, argv, name);
	if (verbose && no_out) {  // the log has nowhere to go: an error, as a failed write would be
		warn("standard output", EBADF);
		verbose = false;
	}
	start_run();
	if (const char *why = rd_open(dev, speed != 0 || speed_auto))
		bad_usage(why);
	if (verbose && rd_is_line())
		log_lag();  // a line is read on whatever the log's reader does
	out_open(named ? name : std::string());
	start_line();

	// Back-to-back frames in the block go the quick way; the rest, and the
	// first frame after anything unusual, byte by byte. The run ends inside
	// the byte source, at the end of input, or by a signal.
	unsigned char ch = 0;
	for (;;) {
		frame(ch);
		do
			act();  // as soon as the check byte is in
		while (quick(ch));
	}
}
