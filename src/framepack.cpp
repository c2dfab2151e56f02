// framepack: turn a file into a framed packet stream that framecap captures.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "io.h"
#include "meter.h"
#include "pack.h"
#include "say.h"
#include "signals.h"
#include "tty.h"
#include "wire.h"

namespace {

constexpr char usage[] =
	"usage: framepack [-s SIZE] [--line DEVICE [--reconnect]] [--speed BAUD] [--progress] [--plain] [FILE]\n"
	"Write FILE (standard input when absent or -) as a framed packet stream.\n"
	"\n"
	"  -s SIZE        payload bytes per DATA packet, 1 to 767 (default 767)\n"
	"  --line DEVICE  write to the serial line DEVICE instead of standard output\n"
	"  --speed BAUD   the line's speed for the run, such as 115200\n"
	"  --progress     a status line on standard error, once a second\n"
	"  --plain        send no name, size or digest in the HEADER and TRAILER\n"
	"  --reconnect    with --line: wait for a line that goes away, and say so\n"
	"  -h, --help     print this and exit\n"
	"  --version      print the version and exit\n";

// The command line.
int chunk = pk_maxlen;
const char *file;  // the file to read, or nullptr for standard input
const char *dev;   // --line, or nullptr
speed_t speed;     // --speed, or 0
bool plain;        // --plain: empty HEADER and TRAILER payloads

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

void options(int argc, char **argv)
{
	static const option longs[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{"line", required_argument, nullptr, 'L'},
		{"speed", required_argument, nullptr, 'S'},
		{"progress", no_argument, nullptr, 'P'},
		{"plain", no_argument, nullptr, 'N'},
		{"reconnect", no_argument, nullptr, 'R'},
		{nullptr, 0, nullptr, 0},
	};
	opterr = 0;
	for (int c; (c = getopt_long(argc, argv, ":s:h", longs, nullptr)) != -1;) {
		switch (c) {
		case 's':
			chunk = parse_size(optarg);
			if (chunk < 0)
				bad_usage("SIZE must be a whole number from 1 to 767");
			break;
		case 'L':
			dev = optarg;
			break;
		case 'S':
			speed = tty_speed(optarg);
			if (!speed)
				bad_usage(std::string("--speed takes one of the rates ") + tty_speeds() + "; not '" +
					optarg + "'");
			break;
		case 'P':
			progress = true;
			break;
		case 'N':
			plain = true;
			break;
		case 'R':
			reconnect = true;
			break;
		case 'h':
			info(usage);
		case 'V':
			info("framepack " FRAMECAP_VERSION "\n" LICENSE_LINE);
		case ':':
			bad_usage(std::string(argv[optind - 1]) + " needs a value");
		default:
			bad_usage(std::string("unknown option ") +
				(optopt ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1])));
		}
	}
	if (argc - optind > 1)
		bad_usage("only one FILE");
	if (reconnect && !dev)
		bad_usage("--reconnect needs --line: a line it can open again by its name");
	if (optind < argc && std::strcmp(argv[optind], "-") != 0)
		file = argv[optind];
}

// An ending signal puts the serial line back before it ends the run;
// SIGUSR1 asks for the status line.
void handler(int sig)
{
	if (sig == SIGUSR1) {
		usr1 = 1;
		return;
	}
	tty_restore();
	interrupted(sig);
	std::signal(sig, SIG_DFL);
	raise(sig);  // delivered as the handler returns
}

// The output: standard output, or the line --line names in its place. A
// terminal there is a serial line, ours for the run: locked, raw, at its
// speed; but the user's own screen is refused.
void open_output()
{
	if (dev) {
		out_name = out_dev = dev;
		if (int err = tty_open(dev, 1))
			fail(dev, tty_why(err));
	}
	if (!isatty(1)) {
		if (speed)
			bad_usage("--speed needs a serial line, and standard output is not a terminal");
		return;
	}
	if (own_tty(1)) {
		std::fprintf(stderr, "framepack: %s is your terminal; redirect it to a file, a pipe or a serial line\n",
			out_name);
		std::exit(1);
	}
	if (int err = tty_lock(1))
		fail(out_name, tty_why(err));
}

void line_setup()
{
	if (!isatty(1))
		return;
	if (int err = tty_raw_out(1, {speed, dev != nullptr}))
		fail(out_name, tty_why(err));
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
	std::int64_t moved = 0;
	for (int q; ioctl(1, TIOCOUTQ, &q) == 0 && q > 0;) {
		std::int64_t now = now_ms();
		if (q != last) {
			last = q;
			moved = now;
		} else if (now - moved >= grace * std::int64_t{1000}) {
			stalled();
		}
		poll(nullptr, 0, 20);
		answer();
	}
	while (tcdrain(1) != 0) {
		if (errno != EINTR)
			die(out_name, errno);
		answer();
	}
	if (int err = tty_restore())
		die(out_name, err);
}

// What goes out at once: on a serial line, about a quarter of a second of
// it, so that the status line and SIGUSR1 keep up with a slow line.
std::size_t piece()
{
	unsigned long bps = isatty(1) ? tty_bps(1) : 0;
	if (!bps)
		return 1 << 16;
	return bps / 40 < 64 ? 64 : bps / 40;
}

}  // namespace

int main(int argc, char **argv)
{
	prog = "framepack";
	if (!std_fds(false))
		return 1;
	options(argc, argv);

	// SIGUSR1 is answered, and an ending signal puts the lines back, from
	// here on: opening a FIFO may wait for its other end.
	struct sigaction sa = {};
	sa.sa_handler = handler;  // no SA_RESTART: SIGUSR1 breaks a wait
	catch_signals(sa, 0);
	catch_faults();
	meter_start();

	const char *name = file ? file : "standard input";
	int fd = 0;
	while (file && (fd = open(file, O_RDONLY | O_CLOEXEC)) < 0) {
		if (errno != EINTR)
			die(name, errno);
		answer();
	}
	open_output();
	own_pipe(1, O_WRONLY);
	struct stat dst;  // framepack f >> f would read its own output for ever
	if (fstat(1, &dst) == 0 && same_file(fd, dst))
		fail(name, "input file is output file");
	struct stat st;
	bool live = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
	bool line_in = isatty(fd) && !own_tty(fd);  // a serial line to read: ours for the run too
	if (line_in) {
		if (int err = tty_lock(fd))
			fail(name, tty_why(err));
		if (int err = tty_raw_in(fd, {0, false}))
			fail(name, tty_why(err));
	}
	line_setup();

	const char *base = file ? std::strrchr(file, '/') : nullptr;
	base = base ? base + 1 : file;
	pack(fd, name, live ? nullptr : &st, chunk, piece(), base && *base ? base : nullptr, plain);

	line_end();
	if (close(1) != 0)
		die(out_name, errno);
	return status;
}
