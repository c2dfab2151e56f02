// proc.h: the programs under test, run as a user would: started with their
// standard streams as pipes to the test (or what it gives), fed, read and
// waited for.
#pragma once

#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "block.h"

namespace t {

using bytes = std::string;

// The programs under test, as built by CMake.
constexpr const char *framecap = FRAMECAP;
constexpr const char *framepack = FRAMEPACK;
constexpr const char *faults = FAULTS;  // the fault-injection library

// How many bytes framecap reads at a time: frames placed across the edge of
// a read are placed from this.
constexpr std::size_t block = blk;

// A running program. Each stream it was not given is a pipe to us.
struct proc {
	pid_t pid = -1;
	int in = -1;
	int out = -1;
	int err = -1;
};

struct result {
	std::string out, err;
	int code = -1;  // exit status, or -1
	int sig = 0;    // the signal that ended it, or 0
	bool hung = false;
};

// Start args[0] in dir. in_fd, out_fd and err_fd, when not -1, become its
// standard input, output and error instead of pipes.
proc start(const std::vector<std::string> &args, const std::string &dir = ".", int in_fd = -1,
	int out_fd = -1, int err_fd = -1);

// Feed input (closing it after), collect the outputs and wait, killing the
// program after timeout seconds.
result finish(proc &p, const bytes &input = "", int timeout = 60);

result run(const std::vector<std::string> &args, const bytes &input, const std::string &dir = ".");

// The same, with input read from a regular file (dir/.input), as a
// capture kept on disk is, instead of a pipe.
result run_file(const std::vector<std::string> &args, const bytes &input, const std::string &dir = ".");

// Like finish, but the writer stays: standard input is held open after
// input, so only the program itself can end the run.
result finish_open(proc &p, const bytes &input = "", int timeout = 10);

// Wait for p to end without reading what it writes, killing it after timeout
// seconds; then take what is on its standard error and close its pipes.
result reap(proc &p, int timeout);

// args, run with the fault-injection library and FAULTS=list.
std::vector<std::string> with_faults(const std::string &list, const std::vector<std::string> &args);

// args, run with the grace period of the ending signals cut to a second.
std::vector<std::string> quick_grace(const std::vector<std::string> &args);

// args, run by sh after the shell command pre: a trap, a ulimit, a
// redirection.
std::vector<std::string> after(const std::string &pre, const std::vector<std::string> &args);

// Read one line of p's standard output, or "" after timeout seconds.
std::string line(proc &p, int timeout = 10);

// The same of its standard error.
std::string err_line(proc &p, int timeout = 10);

// Lines of p's standard error until one holds want: that line, or "" after
// timeout seconds.
std::string said(proc &p, const std::string &want, int timeout = 10);

// Write all of s to fd.
void put(int fd, const bytes &s);

// Read about n bytes from fd, then stop reading: a reader that stalls.
std::size_t read_some(int fd, std::size_t n);

// Everything on fd to its end, read by a reader that pauses after each
// piece; fd is closed after.
std::string read_slowly(int fd, useconds_t pause);

struct tmpdir;

// A capture that the world will hold up: args (framecap and its arguments)
// in dir, reading 4000 DATA packets of 300 bytes from the file dir/in, and
// writing its standard output to out_fd when given. payloads gets what they
// carry.
proc held_up(const tmpdir &dir, const std::vector<std::string> &args, bytes *payloads, int out_fd = -1);

// got holds the first packets of payloads, whole ones of len bytes, and at
// least min bytes of them: a piece of the output buffer would not end on a
// packet.
void expect_whole_packets(const bytes &got, const bytes &payloads, std::size_t len, std::size_t min);

}  // namespace t
