// framecap: capture the file carried in a framed packet stream.
//
// Reads the stream on standard input and writes the payloads of its DATA
// packets, in order, to one output file until a TRAILER packet closes it.
// With -v every HEADER, TRAILER, KEY IN and DATA packet is logged on
// standard output, with a warning for each check byte out of sequence.
#include "packet.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io.h"

bool verbose;
bool once;
bool stats;
std::string path;
int outfile = -1;

namespace {

unsigned limit = 3600;  // seconds a run may take; 0: no limit
constexpr unsigned long max_limit = 31536000;  // a year

constexpr char usage[] =
	"usage: framecap [-v] [-p dir] [--once] [--limit SECONDS] [--stats] [--] [name]\n"
	"Capture the file carried in a framed packet stream on standard input.\n"
	"\n"
	"  -v               log every HEADER, TRAILER, KEY IN and DATA packet\n"
	"  -p dir           put the output file in dir\n"
	"  --once           end at the first TRAILER: status 0 if the file is whole,\n"
	"                   3 if not\n"
	"  --limit SECONDS  end the run after SECONDS (default 3600, 0 for none)\n"
	"  --stats          print what was captured on standard error at the end\n"
	"                   (SIGUSR1 prints it at any time)\n"
	"  --help           print this and exit\n"
	"  --version        print the version and exit\n"
	"  --               the next argument is the name, whatever it looks like\n"
	"  name             the output file; without it the stream is only logged\n";

[[noreturn]] void bad_usage(const std::string &why)
{
	std::fprintf(stderr, "framecap: %s\nTry 'framecap --help'.\n", why.c_str());
	std::exit(2);
}

[[noreturn]] void info(const char *text)
{
	if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
		std::fprintf(stderr, "framecap: standard output: %s\n", std::strerror(errno));
		std::exit(1);
	}
	std::exit(0);
}

// A whole number of seconds from 0 to a year, and nothing else.
unsigned seconds(const char *s)
{
	unsigned long v = 0;
	bool ok = *s != '\0';
	for (const char *c = s; ok && *c; c++)
		ok = *c >= '0' && *c <= '9' && (v = v * 10 + static_cast<unsigned long>(*c - '0')) <= max_limit;
	if (!ok)
		bad_usage(std::string("--limit takes a whole number of seconds from 0 to 31536000, not '") + s + "'");
	return static_cast<unsigned>(v);
}

// Take the long option at argv[i]; returns the index of the next argument.
int long_option(int argc, char **argv, int i)
{
	const char *arg = argv[i];
	const char *eq = std::strchr(arg, '=');
	std::string name = eq ? std::string(arg, static_cast<std::size_t>(eq - arg)) : std::string(arg);
	bool known = name == "--help" || name == "--version" || name == "--once" || name == "--limit" ||
		name == "--stats";
	if (!known)
		bad_usage("unknown option " + name);
	if (name == "--limit") {
		if (eq)
			limit = seconds(eq + 1);
		else if (i + 1 < argc)
			limit = seconds(argv[++i]);
		else
			bad_usage("--limit needs SECONDS");
		return i + 1;
	}
	if (eq)
		bad_usage(name + " takes no value");
	if (name == "--help")
		info(usage);
	if (name == "--version")
		info("framecap " FRAMECAP_VERSION "\n" LICENSE_LINE);
	(name == "--once" ? once : stats) = true;
	return i + 1;
}

// Options, then the name; anything after the name is ignored. One pass
// takes a -v, then a -p and its value. Long options stand wherever those
// may, and -- ends the options. Returns the index of the name.
int options(int argc, char **argv, std::string &prefix)
{
	int i = 1;
	for (;;) {
		if (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
			if (argv[i][2] == '\0')
				return i + 1;
			i = long_option(argc, argv, i);
			continue;
		}
		bool v = i < argc && std::strcmp(argv[i], "-v") == 0;
		if (v) {
			verbose = true;
			i++;
		}
		if (argc - i >= 2 && std::strcmp(argv[i], "-p") == 0) {
			prefix = argv[i + 1];
			i += 2;
		} else if (!v) {
			return i;
		}
	}
}

// Without -p the name is taken as it stands; with it, dir/name.
std::string join(const std::string &prefix, const char *name)
{
	return prefix.empty() ? std::string(name) : prefix + "/" + name;
}

// A closed 0, 1 or 2 would be handed to the output file, and the input or
// the log would then be mixed up with the capture. Fill them with /dev/null.
bool std_fds()
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
			return false;
	return true;
}

[[noreturn]] void refuse(const char *why)
{
	std::fprintf(stderr, "framecap: %s: %s\n", path.c_str(), why);
	std::exit(1);
}

// Create or empty the output file. `framecap f < f` would empty the very
// capture it is to read, and `framecap -v f > f` would mix the log into it.
// Opening a FIFO waits for its reader; the time limit and the ending signals
// are armed by then and break the wait.
void open_out()
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		if (same_file(0, st))
			refuse("input file is output file");
		if (verbose && same_file(1, st))
			refuse("output file is standard output");
	}
	while ((outfile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
		if (errno != EINTR) {
			warn(path.c_str(), errno);
			std::exit(1);
		}
		on_signals();
	}
}

}  // namespace

int main(int argc, char **argv)
{
	if (!std_fds())
		return 1;

	// A log reader that goes away must not end the capture.
	std::signal(SIGPIPE, SIG_IGN);

	std::string prefix;
	int i = options(argc, argv, prefix);

	catch_signals();
	if (limit)
		alarm(limit);
	if (i < argc) {
		path = join(prefix, argv[i]);
		open_out();
	}
	rd_open();

	// Back-to-back frames in the block go the quick way; the rest, and the
	// first frame after anything unusual, byte by byte.
	unsigned char ch = 0;
	for (;;) {
		frame(ch);
		do
			act();  // as soon as the check byte is in
		while (quick(ch));
	}
}
