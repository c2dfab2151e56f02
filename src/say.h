// say.h: what a program tells its user, for both programs: one line on
// standard error, "prog: what: why", and the exit status that leaves.
#ifndef FRAMECAP_SAY_H
#define FRAMECAP_SAY_H

#include <cstddef>
#include <string>

#ifndef FRAMECAP_VERSION
#define FRAMECAP_VERSION "unknown"
#endif
// What --version says after the version, for both programs.
#define LICENSE_LINE "ISC License; copyright (c) 2026 the framecap authors. No warranty.\n"

extern const char *prog;  // the program's name, set first thing in main
extern int status;        // exit status so far: 1 once anything has failed
extern bool stamped;      // each line said begins with the time (--timestamps)

// The line of n bytes at s on standard error, a status line that stands
// there erased first, so that the two do not run together. False when it
// could not be written whole: it failed, or stop broke it off.
bool tell(const char *s, std::size_t n, bool (*stop)());

// "prog: what: text" as a line of its own, as tell writes it.
bool note(const char *what, const std::string &text, bool (*stop)());

// "prog: what: why", and status 1.
void warn(const char *what, const char *why);
void warn(const char *what, int err);  // why being err's text

// "prog: why" and where to find help; status 2.
void usage(const std::string &why);

// The same while the command line is read, before anything else is done:
// the process ends here.
[[noreturn]] void bad_usage(const std::string &why);

// text on standard output, for --help and --version; status 0, or 1 if it
// cannot be written.
[[noreturn]] void info(const char *text);

#endif
