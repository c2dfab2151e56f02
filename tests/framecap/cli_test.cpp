// The command line: which options are taken and where the file goes.
#include "harness.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace t;

namespace {

struct cli_case {
	std::vector<std::string> args;
	bool verbose;
	const char *file;      // relative to the working directory; nullptr: none
	int code = 0;          // 3 with --once, as the stream has no TRAILER
	const char *ignored = nullptr;  // what the warning names, if anything
};

// Options end at the first argument that is not one; the name after them is
// the file, taken as given or below the -p directory. Short options and
// other words after the name are ignored, with a warning.
const cli_case cli_cases[] = {
	{{}, false, nullptr},
	{{"out.bin"}, false, "out.bin"},
	{{"-p", "dir", "out.bin"}, false, "dir/out.bin"},
	{{"-v", "-p", "d", "f"}, true, "d/f"},
	{{"-p", "d", "-v", "f"}, true, "d/f"},
	{{"-p"}, false, "-p"},
	{{"-v"}, true, nullptr},
	{{"-x", "f"}, false, "-x", 0, "f"},
	{{"f", "-v"}, false, "f", 0, "-v"},
	{{"-p", "a", "-p", "b", "f"}, false, "b/f"},
	{{"-p", "-v", "f"}, false, "-v/f"},
	{{"-p", "d"}, false, nullptr},
	{{"-v", "-v", "f"}, true, "f"},
	{{"-v", "-p"}, true, "-p"},
	{{"-p", "d", "-p"}, false, "d/-p"},
	{{"-vp", "f"}, false, "-vp", 0, "f"},
	{{"-p", "d/", "f"}, false, "d/f"},  // opened as d//f
	{{"-p", "", "f"}, false, "f"},
	// Long options stand wherever -v and -p may, and after the name too;
	// -- ends the options.
	{{"--", "-p", "d", "f"}, false, "-p", 0, "d f"},
	{{"-v", "--", "--limit"}, true, "--limit"},
	{{"--", "--"}, false, "--"},
	{{"--", "-h"}, false, "-h"},
	{{"--limit", "5", "-v", "f"}, true, "f"},
	{{"--limit=5", "f"}, false, "f"},
	{{"--limit", "31536000", "f"}, false, "f"},
	{{"-p", "d", "--limit", "0", "-v", "f"}, true, "d/f"},
	{{"-p", "--once", "f"}, false, "--once/f"},
	{{"--once", "f"}, false, "f", 3},
	{{"-v", "--once", "-p", "d", "f"}, true, "d/f", 3},
	{{"f", "--once"}, false, "f", 3},
	{{"f", "--limit", "5", "--once"}, false, "f", 3},
	{{"-v", "f", "-p", "d", "--once", "x"}, true, "f", 3, "-p d x"},
	{{"f", "--", "--once"}, false, "f", 0, "--once"},
	{{"--onc", "f"}, false, "f", 3},
	{{"f", "--on"}, false, "f", 3},
	{{"f", "--", "--"}, false, "f", 0, "--"},
};

void PrintTo(const cli_case &c, std::ostream *os)
{
	*os << "framecap";
	for (auto &a : c.args)
		*os << " '" << a << "'";
}

class cli : public testing::TestWithParam<cli_case> {};

TEST_P(cli, takes_options_and_places_file)
{
	const cli_case &c = GetParam();
	tmpdir dir;
	for (const char *d : {"dir", "d", "a", "b", "-v", "--once"})
		ASSERT_EQ(mkdir((dir / d).c_str(), 0777), 0);
	std::vector<std::string> args = {framecap};
	args.insert(args.end(), c.args.begin(), c.args.end());

	result r = run(args, pkt(D, "hi", 1), dir.path);

	EXPECT_EQ(r.code, c.code) << r.err;
	std::string err = c.ignored ? "framecap: ignoring arguments after the name: " + std::string(c.ignored) + "\n" : "";
	// --once, and no TRAILER came: the file is kept as its .part.
	std::string file = c.file ? std::string(c.file) + (c.code == 3 ? ".part" : "") : "";
	if (c.code == 3)
		err += "framecap: " + std::string(c.file) + ": incomplete, no TRAILER; kept as " + file + "\n";
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.out, c.verbose ? logline("DATA", 2, 1) : "");
	std::vector<std::string> want;
	if (c.file)
		want.push_back(file);
	ASSERT_EQ(files(dir.path), want);
	if (c.file) {
		EXPECT_EQ(slurp(dir / file), "hi");
	}
}

INSTANTIATE_TEST_SUITE_P(table, cli, testing::ValuesIn(cli_cases));

// --help, -h and --version wherever options are, after the name too (a
// user who adds -h to a command line wants help, not an emptied file); as
// the value of -p they are a directory, and after -- a name.
TEST(cli, help_and_version_wherever_options_are)
{
	tmpdir dir;
	for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"},
		     {"-v", "--help", "f"}, {"-v", "-h", "f"}, {"-p", "d", "--help"}, {"-p", "d", "-h"}, {"-v", "f", "--help"},
		     {"f", "-h"}, {"f", "-v", "-h"}, {"--version"}, {"--once", "--version"}, {"f", "--version"}}) {
		bool help = std::find(args.begin(), args.end(), "--version") == args.end();
		args.insert(args.begin(), framecap);
		result r = run(args, "", dir.path);
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out.rfind(help ? "usage: framecap" : "framecap ", 0), 0u) << r.out;
	}
	EXPECT_EQ(files(dir.path), std::vector<std::string>{});
}

struct usage_case {
	std::vector<std::string> args;
	std::string why;
};

// The rates a Linux termios knows.
const char *rates = "50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, "
		    "115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, "
		    "3000000, 3500000, 4000000";

// Mistyped long options are usage errors, never names of files to create.
const usage_case usage_cases[] = {
	{{"--bogus"}, "unknown option --bogus"},
	{{"-v", "--verbose", "f"}, "unknown option --verbose"},
	{{"-p", "d", "--stat=1", "f"}, "--stats takes no value"},
	{{"-p", "d", "--stat-x", "f"}, "unknown option --stat-x"},
	// Long options may be cut short, as long as only one begins so.
	{{"--s", "f"}, "option --s is ambiguous"},
	{{"--li=3", "f"}, "option --li is ambiguous"},
	{{"--line=", "f"}, "--line needs DEVICE"},
	{{"--once=yes", "f"}, "--once takes no value"},
	{{"--help=x"}, "--help takes no value"},
	{{"--limit"}, "--limit needs SECONDS"},
	{{"--limit", "-1", "f"}, "--limit takes a whole number of seconds from 0 to 31536000, not '-1'"},
	{{"--limit", "31536001", "f"}, "--limit takes a whole number of seconds from 0 to 31536000, not '31536001'"},
	{{"--limit=", "f"}, "--limit takes a whole number of seconds from 0 to 31536000, not ''"},
	{{"--limit", "1.5", "f"}, "--limit takes a whole number of seconds from 0 to 31536000, not '1.5'"},
	{{"--limit", "99999999999999999999", "f"},
		"--limit takes a whole number of seconds from 0 to 31536000, not '99999999999999999999'"},
	{{"--idle", "x", "f"}, "--idle takes a whole number of seconds from 0 to 31536000, not 'x'"},
	{{"--idle=-1", "f"}, "--idle takes a whole number of seconds from 0 to 31536000, not '-1'"},
	{{"--idle"}, "--idle needs SECONDS"},
	{{"--line"}, "--line needs DEVICE"},
	{{"--speed"}, "--speed needs BAUD"},
	{{"--progress=1", "f"}, "--progress takes no value"},
	{{"--speed", "12345", "f"}, std::string("--speed takes one of the rates ") + rates + "; not '12345'"},
	{{"--speed=0", "f"}, std::string("--speed takes one of the rates ") + rates + "; not '0'"},
	// Standard input is a pipe here.
	{{"--speed", "9600", "f"}, "--speed needs a serial line, and standard input is not a terminal"},
	// After the name too, long options are options.
	{{"f", "--bogus"}, "unknown option --bogus"},
	{{"f", "x", "--limit"}, "--limit needs SECONDS"},
	{{"--each"}, "--each needs a name for the files"},
	{{"--reconnect", "f"}, "--reconnect needs --line: a line it can open again by its name"},
	{{"--names", "f"}, "--names needs --once or --each, and a name for the files it cannot name"},
	{{"--once", "--names"}, "--names needs --once or --each, and a name for the files it cannot name"},
	{{"--once", "--each", "f"}, "--each and --once contradict each other: --once ends at the first file"},
	{{"f", "--once", "--each"}, "--each and --once contradict each other: --once ends at the first file"},
};

void PrintTo(const usage_case &c, std::ostream *os)
{
	*os << "framecap";
	for (auto &a : c.args)
		*os << " '" << a << "'";
}

class bad_usage : public testing::TestWithParam<usage_case> {};

TEST_P(bad_usage, is_status_2_before_anything_is_done)
{
	const usage_case &c = GetParam();
	tmpdir dir;
	ASSERT_EQ(mkdir((dir / "d").c_str(), 0777), 0);
	std::vector<std::string> args = {framecap};
	args.insert(args.end(), c.args.begin(), c.args.end());
	proc p = start(args, dir.path);
	result r = finish_open(p);  // standard input stays open: nothing may wait on it
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.code, 2);
	EXPECT_EQ(r.err, "framecap: " + c.why + "\nTry 'framecap --help'.\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(table, bad_usage, testing::ValuesIn(usage_cases));

TEST(cli, long_paths_are_neither_cut_nor_refused_by_us)
{
	tmpdir dir;
	// Three directories of 100 characters: a prefix of over 300.
	std::string prefix = dir.path;
	for (char c : {'a', 'b', 'c'}) {
		prefix += "/" + std::string(100, c);
		ASSERT_EQ(mkdir(prefix.c_str(), 0777), 0);
	}
	std::string name(200, 'n');
	result r = run({framecap, "-p", prefix, name}, pkt(D, "long", 1));
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(prefix + "/" + name), "long");

	// A name the system will not take is an error, not a shorter name.
	tmpdir other;
	std::string huge(300, 'h');
	r = run({framecap, huge}, pkt(D, "x", 1), other.path);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: " + huge + ": File name too long\n");
	EXPECT_EQ(files(other.path), std::vector<std::string>{});
}

}  // namespace
