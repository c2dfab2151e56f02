// cli.cpp: framecap's command line.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "say.h"
#include "tty.h"

// The one settings object for the run: options() fills it before anything else is done, and other
// code reads it, as act_other reads opt.once.
settings opt;

namespace {

// The bound seconds() enforces for --limit and --idle; its usage message spells out the same
// number and must change with it.
constexpr unsigned long max_limit = 31536000;  // a year

constexpr char help[] =
	"usage: framecap [-v] [-p dir] [options] [--] [name] [options]\n"
	"Capture the file carried in a framed packet stream on standard input.\n"
	"\n"
	"  -v               log every HEADER, TRAILER, KEY IN and DATA packet\n"
	"  -p dir           put the output file in dir\n"
	"  --once           end at the first TRAILER: status 0 if the file is whole,\n"
	"                   3 if not\n"
	"  --each           every file of the stream, to name.1, name.2, ...: status 0\n"
	"                   if all are whole, 3 if not\n"
	"  --names          with --once or --each: each file by the name its sender\n"
	"                   gave, never over an existing file; name when none\n"
	"  --limit SECONDS  end the run after SECONDS (default 3600, 0 for none)\n"
	"  --idle SECONDS   end the run when no byte has come for SECONDS\n"
	"                   (default 0: never)\n"
	"  --line DEVICE    read the serial line DEVICE instead of standard input\n"
	"  --speed BAUD     the line's speed for the run, such as 115200, or auto:\n"
	"                   found from the stream itself\n"
	"  --reconnect      with --line: a line that is not there, or goes away, is\n"
	"                   waited for, and the capture goes on when it is back\n"
	"  --exec CMD       with --once or --each: run CMD by /bin/sh for each file\n"
	"                   that lands whole, with FRAMECAP_FILE, FRAMECAP_NAME,\n"
	"                   FRAMECAP_SIZE and FRAMECAP_SHA256 in its environment\n"
	"  --progress       a status line on standard error, once a second\n"
	"  --json           the log on standard output as JSON lines: packets (with\n"
	"                   -v), sequence breaks, bytes skipped, files, the line's\n"
	"                   state, --exec commands, the summary\n"
	"  --timestamps     each line of the log and each message begins with the\n"
	"                   time (RFC 3339, UTC, milliseconds)\n"
	"  --stats          print what was captured on standard error at the end\n"
	"                   (SIGUSR1 prints it at any time)\n"
	"  -h, --help       print this and exit\n"
	"  --version        print the version and exit\n"
	"  --               the next argument is the name, whatever it looks like\n"
	"  name             the output file; without it the stream is only logged\n";

// A whole number of seconds from 0 to a year, and nothing else.
unsigned seconds(const std::string &name, const char *s)
{
	unsigned long v = 0;
	bool ok = *s != '\0';
	// Each digit is checked as it is added, so v never grows far past the bound: '31536001' fails
	// on its last digit, and a sign, a space or an empty value fails too.
	for (const char *c = s; ok && *c; c++)
		ok = *c >= '0' && *c <= '9' && (v = v * 10 + static_cast<unsigned long>(*c - '0')) <= max_limit;
	if (!ok)
		bad_usage(name + " takes a whole number of seconds from 0 to 31536000, not '" + s + "'");
	return static_cast<unsigned>(v);
}

// The long options, and whether each takes a value.
constexpr struct {
	// The full spelling, dashes included; expand matches prefixes against it, so a new option
	// sharing a start with another makes that start ambiguous.
	const char *name;
	bool valued;
} longs[] = {
	{"--limit", true}, {"--idle", true}, {"--line", true}, {"--speed", true}, {"--exec", true}, {"--help", false},
	{"--version", false}, {"--once", false}, {"--stats", false}, {"--progress", false}, {"--each", false},
	{"--names", false}, {"--reconnect", false}, {"--json", false}, {"--timestamps", false},
};

// The long option that name stands for: itself, or the one it is the start
// of, as getopt takes them (--prog for --progress).
std::string expand(const std::string &name)
{
	std::string found;
	for (const auto &o : longs) {
		// An exact name returns at once, before any prefix match can call it ambiguous.
		if (name == o.name)
			return name;
		// A prefix match: '--li' starts both --limit and --line, so found becomes '?' and the name
		// is refused; '--lin' finds --line alone.
		if (std::strncmp(o.name, name.c_str(), name.size()) == 0)
			found = found.empty() ? o.name : "?";
	}
	if (found == "?")
		bad_usage("option " + name + " is ambiguous");
	if (found.empty())
		bad_usage("unknown option " + name);
	return found;
}

// Take the long option at argv[i]; returns the index of the next argument.
int long_option(int argc, char **argv, int i)
{
	const char *arg = argv[i];
	const char *eq = std::strchr(arg, '=');
	// Only the part before '=' is expanded, so '--lim=60' sets --limit.
	std::string name = expand(eq ? std::string(arg, static_cast<std::size_t>(eq - arg)) : std::string(arg));
	bool valued = false;
	for (const auto &o : longs)
		valued |= name == o.name && o.valued;
	if (!valued) {
		if (eq)
			bad_usage(name + " takes no value");
		// info ends the process, so neither --help nor --version reaches the flags below.
		if (name == "--help")
			info(help);
		if (name == "--version")
			info("framecap " FRAMECAP_VERSION "\n" LICENSE_LINE);
		// expand returns only names from longs, and --help and --version have ended the process,
		// so the last arm is --progress; a new flag needs its own arm here.
		bool &flag = name == "--once" ? opt.once
			: name == "--stats"   ? opt.stats
			: name == "--each"    ? opt.each
			: name == "--names"   ? opt.names
			: name == "--reconnect" ? opt.reconnect
			: name == "--json"    ? opt.json
			: name == "--timestamps" ? opt.timestamps
					      : opt.progress;
		flag = true;
		return i + 1;
	}
	// The value follows '=' or is the next argument, which ++i passes over; an empty '--limit='
	// reaches seconds(), which refuses it, while --line and --exec refuse it here.
	const char *v = eq ? eq + 1 : i + 1 < argc ? argv[++i] : nullptr;
	if (!v || ((name == "--line" || name == "--exec") && !*v))
		bad_usage(name + " needs " + (name == "--line" ? "DEVICE" : name == "--speed" ? "BAUD" : name == "--exec" ? "CMD" : "SECONDS"));
	// Whatever name is left after --exec, --limit, --idle and --line is --speed: 'auto' sets
	// speed_auto, and anything else must be a rate tty_speed knows, its 0 taken as a refusal.
	if (name == "--exec")
		opt.exec = v;
	else if (name == "--limit")
		opt.limit = seconds(name, v);
	else if (name == "--idle")
		opt.idle = seconds(name, v);
	else if (name == "--line")
		opt.dev = v;
	else if (std::strcmp(v, "auto") == 0)
		opt.speed_auto = true;
	else if (!(opt.speed = tty_speed(v)))
		bad_usage(std::string("--speed takes one of the rates ") + tty_speeds() + "; not '" + v + "'");
	return i + 1;
}

}  // namespace

// Options, then the name. One pass takes a -v, then a -p and its value.
// Long options and -h stand wherever those may, and after the name too, up
// to a --; the other short ones and anything else after the name are
// ignored, as they always were, but not in silence. Without -p the name is
// taken as it stands; with it, dir/name.
void options(int argc, char **argv)
{
	bool dashes = false;  // -- ended the options
	int i = 1;
	// Each pass takes -h, a long option, or a -v followed by an optional -p pair, so '-v -p d -v'
	// is accepted; a pass that takes none of these ends the options.
	for (;;) {
		if (i < argc && std::strcmp(argv[i], "-h") == 0)
			info(help);
		if (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
			// A bare '--' ends the options, so the next argument is the name even if it starts
			// with '-'.
			if (argv[i][2] == '\0') {
				dashes = true;
				i++;
				break;
			}
			i = long_option(argc, argv, i);
			continue;
		}
		bool v = i < argc && std::strcmp(argv[i], "-v") == 0;
		if (v) {
			opt.verbose = true;
			i++;
		}
		// -p takes its value only when one follows: a last argument '-p' is left to be the name.
		if (argc - i >= 2 && std::strcmp(argv[i], "-p") == 0) {
			opt.prefix = argv[i + 1];
			i += 2;
		} else if (!v) {
			break;
		}
	}
	// i now points at the first argument that is not an option, which is the name.
	opt.named = i < argc;
	if (opt.named)
		opt.path = opt.prefix.empty() ? std::string(argv[i]) : opt.prefix + "/" + argv[i];
	std::string ignored;
	// After the name, long options and -h still count until a '--'; every other argument,
	// including any after that '--', is gathered into ignored.
	for (int j = i + 1; j < argc;) {
		if (!dashes && std::strcmp(argv[j], "--") == 0) {
			dashes = true;
			j++;
		} else if (!dashes && std::strncmp(argv[j], "--", 2) == 0) {
			j = long_option(argc, argv, j);
		} else if (!dashes && std::strcmp(argv[j], "-h") == 0) {
			info(help);
		} else {
			ignored += std::string(" ") + argv[j++];
		}
	}
	// Checked only after every argument is taken, since long options after the name count too:
	// 'out --each' passes where '--each' alone fails.
	if (opt.each && !opt.named)
		bad_usage("--each needs a name for the files");
	if (opt.reconnect && opt.dev.empty())
		bad_usage("--reconnect needs --line: a line it can open again by its name");
	if (opt.names && !((opt.once || opt.each) && opt.named))
		bad_usage("--names needs --once or --each, and a name for the files it cannot name");
	if (opt.each && opt.once)
		bad_usage("--each and --once contradict each other: --once ends at the first file");
	if (!opt.exec.empty() && !(opt.once || opt.each))
		bad_usage("--exec needs --once or --each: a file that is said whole");
	// Ignored arguments draw a warning, but the run goes on.
	if (!ignored.empty())
		std::fprintf(stderr, "framecap: ignoring arguments after the name:%s\n", ignored.c_str());
}
