// framecap: capture the files carried in a framed packet stream.
//
// Reads the stream on standard input or a serial line and writes the
// payloads of its DATA packets, in order, to the output file until a
// TRAILER packet closes it (with --each, to one file after another). With
// -v every HEADER, TRAILER, KEY IN and DATA packet is logged on standard
// output, with a warning for each check byte out of sequence.
#include <cerrno>
#include <csignal>
#include <fcntl.h>

#include "cli.h"
#include "end.h"
#include "events.h"
#include "io.h"
#include "log.h"
#include "run.h"
#include "say.h"

int main(int argc, char **argv)
{
	prog = "framecap";
	bool no_out = fcntl(1, F_GETFD) < 0;
	if (!std_fds(true))
		return 1;
	std::signal(SIGPIPE, SIG_IGN);  // a log reader that goes away must not end the capture
	options(argc, argv);
	bool logged = opt.verbose || opt.json;
	if (logged && no_out)  // the log has nowhere to go: an error, as a failed write would be
		warn("standard output", EBADF);
	stamped = opt.timestamps;
	log_start(logged && !no_out, opt.json ? form::json : opt.timestamps ? form::stamped : form::text, opt.verbose);
	events_start(opt.json && !no_out);
	end_start();
	return finish(run());
}
