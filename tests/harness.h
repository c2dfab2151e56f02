// harness.h: run framecap and framepack as a user would, and build streams.
#pragma once

#include <string>
#include <termios.h>
#include <thread>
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

// Wait until sig, sent to the process, is no longer pending: it was
// handled, or ignored. False after timeout seconds.
bool delivered(pid_t pid, int sig, int timeout = 10);

// Wait until the process sleeps in one of the system calls numbered calls
// (SYS_write, SYS_read...): it waits there for the world. False after
// timeout seconds.
bool blocked_in(pid_t pid, std::initializer_list<long> calls, int timeout = 10);

// The tests and the programs run under qemu-user, built for another
// machine: a few things the emulator cannot do are not tested there.
bool emulated();

// The name of the system call the process sleeps in ("write", "ppoll"...),
// or "" while it runs or sleeps in another.
std::string asleep_in(pid_t pid);

// args, run by sh after the shell command pre: a trap, a ulimit, a
// redirection.
std::vector<std::string> after(const std::string &pre, const std::vector<std::string> &args);

// Read one line of p's standard output, or "" after timeout seconds.
std::string line(proc &p, int timeout = 10);

// Write all of s to fd.
void put(int fd, const bytes &s);

// A fresh directory, removed with all it holds at the end of the scope.
struct tmpdir {
	std::string path;
	tmpdir();
	~tmpdir();
	tmpdir(const tmpdir &) = delete;
	tmpdir &operator=(const tmpdir &) = delete;
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// open(2) with close-on-exec; a failure fails the test.
int open_fd(const std::string &path, int flags);

// A pseudo-terminal pair in the settings the kernel hands out: cooked, with
// echo. The slave stands for a serial line; neither end becomes anybody's
// controlling terminal.
struct pty {
	int master = -1;
	int slave = -1;
	std::string name;  // the slave's
	pty();
	~pty();
	pty(const pty &) = delete;
	pty &operator=(const pty &) = delete;
};

// A serial line that can be unplugged, as a USB adapter can: a
// pseudo-terminal behind a name (a symbolic link, as /dev/serial/by-id has).
// unplug() closes our ends and removes the name; plug() makes a new
// pseudo-terminal behind the same name.
struct adapter {
	std::string name;
	pty *port = nullptr;  // while plugged in
	explicit adapter(std::string link);
	~adapter();
	adapter(const adapter &) = delete;
	adapter &operator=(const adapter &) = delete;
	void unplug();
	void plug();
};

// A model of a real serial line, which a pseudo-terminal is not: a device
// sends sent at dev_bps as a line waveform (a start bit, 8 data bits least
// significant first, a stop bit, idle high), and a UART samples it at
// rx_bps (mid-bit, a start bit checked at its middle; a low stop bit is a
// framing error, and the garbled byte is handed over as raw mode does).
bytes uart(const bytes &sent, double dev_bps, double rx_bps);

// The same in real time, on a line: what a device sending sent at dev_bps
// writes to the pty's master, as the UART of the slave would receive it at
// the speed the slave is set to now (the master sees it). Stops at the end
// of sent, or when the device is destroyed.
struct device {
	std::thread run;
	volatile bool stop = false;
	device(const pty &port, const bytes &sent, double dev_bps);
	~device();
	device(const device &) = delete;
	device &operator=(const device &) = delete;
};

// Start args in dir with the pty's slave as its controlling terminal, in a
// session of its own, and as its descriptor fd (0 or 1); the other
// standard streams are pipes as usual.
proc start_on_tty(const std::vector<std::string> &args, const pty &port, int fd, const std::string &dir = ".");

// Two serial lines joined by a null-modem cable: whatever goes out on one
// comes in on the other, both ways.
struct null_modem {
	pty a, b;
	std::thread ab, ba;
	null_modem();
	// The cable is pulled once both lines are closed at our end, and each
	// relay's read of its master fails.
	~null_modem();
};

// A terminal's settings; a failure fails the test.
termios settings(int fd);

// Two settings are the same in every field a run may change.
void expect_same(const termios &a, const termios &b);

// Put the terminal on fd in raw mode, as a test's own set-up; false if it
// would not go.
bool make_raw(int fd);

// Wait until the program has set the line up: bit is off in field; or
// until it has gone raw (ICANON off).
bool soon_off(int fd, tcflag_t termios::*field, tcflag_t bit);
bool raw_soon(int fd);

bool exists(const std::string &path);
bytes slurp(const std::string &path);
void spew(const std::string &path, const bytes &content);
std::vector<std::string> files(const std::string &dir);  // regular files below dir, sorted

// Stream building.
bytes raw(std::initializer_list<int> b);
bytes all_values(std::size_t n);  // every byte value, many times over
bytes rep(std::size_t n, int byte);
bytes pkt(int type, const bytes &payload, int check);  // a well-formed frame
bytes random_bytes(std::size_t n, unsigned seed);
// n DATA packets of len bytes with check bytes from, from + 1, ...; what
// they carry is appended to payloads.
bytes datas(int n, int from, std::size_t len, bytes *payloads);

// What sha256sum says of content: 64 hex digits.
std::string sha256_of(const bytes &content);

// "TERM" for SIGTERM, and so on: names for parameterized tests.
std::string signame(int sig);

// text cut into its lines, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// Expected log lines.
std::string logline(const char *name, std::size_t length, int check);
std::string oos(int want, int saw);

// The --stats and SIGUSR1 line for these figures.
std::string summary(std::size_t packets, std::size_t datas, std::size_t written, std::size_t broken,
	std::size_t skipped, bool trailer);

// A capture that the world will hold up: args (framecap and its arguments)
// in dir, reading 4000 DATA packets of 300 bytes from the file dir/in, and
// writing its standard output to out_fd when given. payloads gets what they
// carry.
proc held_up(const tmpdir &dir, const std::vector<std::string> &args, bytes *payloads, int out_fd = -1);

// got holds the first packets of payloads, whole ones of len bytes, and at
// least min bytes of them: a piece of the output buffer would not end on a
// packet.
void expect_whole_packets(const bytes &got, const bytes &payloads, std::size_t len, std::size_t min);

// Read about n bytes from fd, then stop reading: a reader that stalls.
std::size_t read_some(int fd, std::size_t n);

// Everything on fd to its end, read by a reader that pauses after each
// piece; fd is closed after.
std::string read_slowly(int fd, useconds_t pause);

// Wait until path holds want, or timeout seconds.
bool holds(const std::string &path, const bytes &want, int timeout = 10);

}  // namespace t
