// framepack: turn a file into a framed packet stream that framecap captures.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <getopt.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "io.h"
#include "pack.h"
#include "signals.h"
#include "tty.h"
#include "wire.h"

namespace {

constexpr char usage[] =
	"usage: framepack [-s SIZE] [FILE]\n"
	"Write FILE (standard input when absent or -) as a framed packet stream.\n"
	"\n"
	"  -s SIZE    payload bytes per DATA packet, 1 to 767 (default 767)\n"
	"  --help     print this and exit\n"
	"  --version  print the version and exit\n";

[[noreturn]] void bad_usage(const char *why)
{
	std::fprintf(stderr, "framepack: %s\nTry 'framepack --help'.\n", why);
	std::exit(2);
}

[[noreturn]] void info(const char *text)
{
	if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0)
		die("standard output", errno);
	std::exit(0);
}

// A whole number from 1 to pk_maxlen, and nothing else.
int parse_size(const char *s)
{
	int v = 0;
	if (*s == '\0')
		return -1;
	for (; *s; s++) {
		if (*s < '0' || *s > '9')
			return -1;
		v = v * 10 + (*s - '0');
		if (v > pk_maxlen)
			return -1;
	}
	return v >= 1 ? v : -1;
}

// The command line: the payload size, and the file to read, if one is
// named.
const char *options(int argc, char **argv, int &chunk)
{
	static const option longs[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	opterr = 0;
	for (int c; (c = getopt_long(argc, argv, ":s:", longs, nullptr)) != -1;) {
		switch (c) {
		case 's':
			chunk = parse_size(optarg);
			if (chunk < 0)
				bad_usage("SIZE must be a whole number from 1 to 767");
			break;
		case 'h':
			info(usage);
		case 'V':
			info("framepack " FRAMECAP_VERSION "\n" LICENSE_LINE);
		case ':':
			bad_usage("-s needs a SIZE");
		default:
			bad_usage("unknown option");
		}
	}
	if (argc - optind > 1)
		bad_usage("only one FILE");
	if (optind < argc && std::strcmp(argv[optind], "-") != 0)
		return argv[optind];
	return nullptr;
}

// A signal puts the serial line back before it ends the run.
void handler(int sig)
{
	tty_restore();
	std::signal(sig, SIG_DFL);
	raise(sig);  // delivered as the handler returns
}

void catch_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sigfillset(&sa.sa_mask);
	for (int sig : ending_signals) {
		struct sigaction old;
		sigaction(sig, nullptr, &old);
		if (old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	}
}

// Standard output on a terminal: the user's own screen is refused; any
// other terminal is a serial line, raw for the run.
void line_setup()
{
	if (!isatty(1))
		return;
	if (own_tty(1)) {
		std::fputs("framepack: standard output is your terminal; redirect it to a file, a pipe "
			   "or a serial line\n",
			stderr);
		std::exit(1);
	}
	catch_signals();
	if (int err = tty_raw_out(1)) {
		tty_restore();
		std::fprintf(stderr, "framepack: standard output: %s\n", tty_why(err));
		std::exit(1);
	}
}

// Everything written has gone out on the line before it is put back. A
// line held up by flow control may never drain: while its queue shrinks we
// wait, but when nothing has gone out for the grace period, the rest is
// thrown away and the run fails, rather than hang for good.
void line_end()
{
	if (!isatty(1))
		return;
	const unsigned grace = grace_seconds();
	int last = -1;
	timespec moved = {};
	for (int q; ioctl(1, TIOCOUTQ, &q) == 0 && q > 0;) {
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (q != last) {
			last = q;
			moved = now;
		} else if (now.tv_sec - moved.tv_sec >= static_cast<time_t>(grace)) {
			tcflush(1, TCOFLUSH);
			tty_restore();
			std::fprintf(stderr, "framepack: standard output: nothing went out on the line for %u seconds\n",
				grace);
			std::exit(1);
		}
		poll(nullptr, 0, 20);
	}
	while (tcdrain(1) != 0)
		if (errno != EINTR)
			die("standard output", errno);
	if (int err = tty_restore())
		die("standard output", err);
}

}  // namespace

int main(int argc, char **argv)
{
	if (!std_fds(false))
		return 1;
	int chunk = pk_maxlen;
	const char *file = options(argc, argv, chunk);

	const char *name = file ? file : "standard input";
	int fd = 0;
	if (file && (fd = open(file, O_RDONLY | O_CLOEXEC)) < 0)
		die(name, errno);
	struct stat dst;  // framepack f >> f would read its own output for ever
	if (fstat(1, &dst) == 0 && same_file(fd, dst)) {
		std::fprintf(stderr, "framepack: %s: input file is output file\n", name);
		return 1;
	}
	struct stat st;
	bool live = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
	line_setup();

	pack(fd, name, live, chunk);

	line_end();
	if (close(1) != 0)
		die("standard output", errno);
	return 0;
}
