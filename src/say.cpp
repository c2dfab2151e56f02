// say.cpp: see say.h.
#include "say.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"
#include "meter.h"

// Every message goes to standard error through tell, which first clears any status line and, with
// stamped set, puts the wall-clock time before it. warn sets status 1 and usage status 2;
// bad_usage and info end the process.
const char *prog = "";
int status;

bool stamped;

bool tell(const char *s, std::size_t n, bool (*stop)())
{
	meter_clear(stop);
	if (!stamped)
		return put_all(2, s, n, stop) == n;
	// The line is made of spaces, stamp_len long plus one plus the message, so the space after the
	// stamp is already in place. The stamp is written over its head and the message over its tail.
	std::string line(stamp_len + 1 + n, ' ');
	utc_stamp(line.data(), wall_ms());
	line.replace(stamp_len + 1, n, s, n);
	return put_all(2, line.data(), line.size(), stop) == line.size();
}

bool note(const char *what, const std::string &text, bool (*stop)())
{
	std::string msg = std::string(prog) + ": " + what + ": " + text + "\n";
	return tell(msg.data(), msg.size(), stop);
}

void warn(const char *what, const char *why)
{
	note(what, why, nullptr);
	status = 1;
}

void warn(const char *what, int err)
{
	warn(what, std::strerror(err));
}

void usage(const std::string &why)
{
	std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, why.c_str(), prog);
	status = 2;
}

void bad_usage(const std::string &why)
{
	usage(why);
	std::exit(2);
}

void info(const char *text)
{
	if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
		warn("standard output", errno);
		std::exit(1);
	}
	std::exit(0);
}
