/*
 * Helpers that start a program under test with pipes or given descriptors, feed it input and
 * collect its output and exit status against a deadline, and read /proc to see which call a child
 * sleeps in or whether a signal is still pending. start and start_on_tty fork through spawn;
 * finish and reap then close the proc's descriptors and reap the child through wait_for. The rest
 * builds pseudo-terminals, a bit-level serial line model that resamples bytes sent at one rate as
 * a receiver at another rate would read them, packet byte strings in the 0xF0-led format, and file
 * and termios utilities. Under qemu-user, host system call numbers and the emulator's own lines on
 * standard error are accounted for.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace t {

namespace {

using clk = std::chrono::steady_clock;

[[noreturn]] void die(const std::string &what)
{
	// Appends the text for the current errno, so it must be called straight after the failing
	// call, before anything else can change errno.
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A write end that the reader closed must not kill the tests.
const bool sigpipe_ignored = [] {
	// Runs once at static initialization: a write to a pipe whose reader is gone then fails with
	// EPIPE instead of killing the test process; spawn restores the default in each child.
	std::signal(SIGPIPE, SIG_IGN);
	return true;
}();

void pipe2x(int fds[2])
{
	// Close-on-exec keeps these ends out of every other child; the child's dup2 makes the copies
	// it keeps.
	if (pipe2(fds, O_CLOEXEC) != 0)
		die("pipe");
}

int ms_left(clk::time_point end)
{
	// Clamped at zero, so a passed deadline is both a zero poll timeout and the end of each
	// waiting loop.
	auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
	return d < 0 ? 0 : static_cast<int>(d);
}

}  // namespace

namespace {

// Start args in dir with in_fd and out_fd, when not -1, as its standard
// input and output, and pipes for the rest. With tty, it runs in a session
// of its own with that terminal as its controlling terminal, on descriptor
// tty_fd.
proc spawn(const std::vector<std::string> &args, const std::string &dir, int in_fd, int out_fd, int err_fd,
	const std::string *tty = nullptr, int tty_fd = -1)
{
	(void)sigpipe_ignored;
	// A given descriptor is used as is; with a terminal, descriptor tty_fd (0 or 1) gets it
	// instead of a pipe. Standard error is a pipe unless err_fd is given.
	bool in_pipe = in_fd < 0 && tty_fd != 0, out_pipe = out_fd < 0 && tty_fd != 1, err_pipe = err_fd < 0;
	int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
	if (in_pipe)
		pipe2x(in);
	if (out_pipe)
		pipe2x(out);
	if (err_pipe)
		pipe2x(err);

	// Built before the fork; the pointers alias the strings in args, which outlive the execv.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		if (tty) {
			// setsid leaves the child with no controlling terminal, which TIOCSCTTY needs before
			// it can take the pty. Exit statuses 125, 126 and 127 tell terminal, directory and
			// exec failures apart.
			setsid();
			int t = open(tty->c_str(), O_RDWR);
			if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0)
				_exit(125);
			(tty_fd == 0 ? in_fd : out_fd) = t;
		}
		// dup2 clears close-on-exec on the copies.
		dup2(in_pipe ? in[0] : in_fd, 0);
		dup2(out_pipe ? out[1] : out_fd, 1);
		dup2(err_pipe ? err[1] : err_fd, 2);
		// No core files from the signals that leave them.
		struct rlimit no_core = {0, 0};
		// A zero core limit.
		setrlimit(RLIMIT_CORE, &no_core);
		// As a foreground job would start, whatever the test runner ignores.
		for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGALRM})
			std::signal(sig, SIG_DFL);
		// A forked child keeps the calling thread's signal mask across execv, so it is emptied
		// here.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		execv(argv[0], argv.data());
		_exit(127);
	}
	// The parent closes the child's ends so that the child's closing them shows as end of file
	// here.
	proc p;
	p.pid = pid;
	if (in_pipe) {
		close(in[0]);
		p.in = in[1];
	}
	if (out_pipe) {
		close(out[1]);
		p.out = out[0];
	}
	if (err_pipe) {
		close(err[1]);
		p.err = err[0];
	}
	return p;
}

}  // namespace

namespace {

void close_all(proc &p)
{
	// Each closed descriptor is set to -1, so a second call closes nothing.
	for (int *fd : {&p.in, &p.out, &p.err})
		if (*fd >= 0) {
			close(*fd);
			*fd = -1;
		}
}

// Wait for p to end, killing it at end; its status into r.
void wait_for(proc &p, result &r, clk::time_point end)
{
	int st = 0;
	// Polls with WNOHANG every millisecond instead of blocking, so the deadline can be kept; the
	// kill is sent once, then the loop waits for the killed child to be reaped.
	while (waitpid(p.pid, &st, WNOHANG) != p.pid) {
		if (ms_left(end) == 0 && !r.hung) {
			r.hung = true;
			kill(p.pid, SIGKILL);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	// Only one of code and sig is set from the status.
	if (WIFEXITED(st))
		r.code = WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		r.sig = WTERMSIG(st);
}

}  // namespace

proc start(const std::vector<std::string> &args, const std::string &dir, int in_fd, int out_fd, int err_fd)
{
	return spawn(args, dir, in_fd, out_fd, err_fd);
}

proc start_on_tty(const std::vector<std::string> &args, const pty &port, int fd, const std::string &dir)
{
	// fd 0 puts the terminal on the child's standard input, 1 on its standard output, in place of
	// the pipe.
	return spawn(args, dir, -1, -1, -1, &port.name, fd);
}

namespace {

// The program behind an exe link in /proc is qemu-user's.
bool qemu_exe(const std::string &link)
{
	char exe[256];
	// readlink does not terminate the name, so its length n builds the string.
	ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
	return n > 0 && std::string(exe, static_cast<std::size_t>(n)).find("qemu") != std::string::npos;
}

// qemu-user says so itself when its program dies of a signal that leaves a
// core: a line of the emulator's, not of the program's.
void drop_emulator_lines(result &r)
{
	if (!emulated())
		return;
	const std::string said = "qemu: uncaught target signal ";
	// Only a match at the start of a line is removed; the loop stops at the first match that is
	// not.
	for (std::size_t at; (at = r.err.find(said)) != std::string::npos &&
	     (at == 0 || r.err[at - 1] == '\n');) {
		std::size_t end = r.err.find('\n', at);
		// Erases through the newline, or to the end when the last line has none.
		r.err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
	}
}

} // namespace

bool emulated()
{
	// qemu answers for /proc/self/exe with its program's name, not for
	// /proc/thread-self/exe.
	static const bool qemu = qemu_exe("/proc/thread-self/exe");
	// Computed on the first call and kept.
	return qemu;
}

result finish(proc &p, const bytes &input, int timeout)
{
	result r;
	auto end = clk::now() + std::chrono::seconds(timeout);
	std::size_t sent = 0;
	// Non-blocking, so a large input cannot stall this loop while the child waits for its output
	// to be read.
	if (p.in >= 0)
		fcntl(p.in, F_SETFL, fcntl(p.in, F_GETFL) | O_NONBLOCK);
	for (;;) {
		// Closing standard input once all is sent gives the child end of file; with empty input
		// that happens on the first pass.
		if (p.in >= 0 && sent == input.size()) {
			close(p.in);
			p.in = -1;
		}
		pollfd fds[3];
		int n = 0;
		if (p.in >= 0)
			fds[n++] = {p.in, POLLOUT, 0};
		if (p.out >= 0)
			fds[n++] = {p.out, POLLIN, 0};
		if (p.err >= 0)
			fds[n++] = {p.err, POLLIN, 0};
		if (n == 0)
			break;
		int left = ms_left(end);
		// A poll timeout or a passed deadline both count as hung.
		if (left == 0 || poll(fds, n, left) == 0) {
			r.hung = true;
			kill(p.pid, SIGKILL);
			break;
		}
		for (int i = 0; i < n; i++) {
			if (!fds[i].revents)
				continue;
			int fd = fds[i].fd;
			if (fd == p.in) {
				// With SIGPIPE ignored, a child that closed its input gives EPIPE here rather than
				// a signal.
				ssize_t w = write(fd, input.data() + sent, input.size() - sent);
				if (w > 0)
					sent += static_cast<std::size_t>(w);
				else if (w < 0 && errno != EAGAIN && errno != EINTR)
					sent = input.size();  // it stopped reading
				continue;
			}
			char buf[65536];
			// A hang-up also sets revents, so a closed write end arrives here as a read of 0 and
			// is closed.
			ssize_t k = read(fd, buf, sizeof buf);
			if (k > 0) {
				(fd == p.out ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
			} else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
				close(fd);
				(fd == p.out ? p.out : p.err) = -1;
			}
		}
	}
	// After a hang the child is already killed; wait_for then only reaps it, since r.hung is set.
	close_all(p);
	wait_for(p, r, end);
	drop_emulator_lines(r);
	return r;
}

result run(const std::vector<std::string> &args, const bytes &input, const std::string &dir)
{
	proc p = start(args, dir);
	return finish(p, input);
}

result finish_open(proc &p, const bytes &input, int timeout)
{
	// The duplicate keeps the write end open while finish runs, so the child never sees end of
	// file on standard input and must end by itself or by the timeout.
	int keep = dup(p.in);
	result r = finish(p, input, timeout);
	close(keep);
	return r;
}

result reap(proc &p, int timeout)
{
	result r;
	wait_for(p, r, clk::now() + std::chrono::seconds(timeout));
	// What it wrote on standard error is all there now.
	char buf[4096];
	// Non-blocking, so the drain stops at an empty pipe even if another process still holds its
	// write end.
	fcntl(p.err, F_SETFL, O_NONBLOCK);
	for (ssize_t k; (k = read(p.err, buf, sizeof buf)) > 0;)
		r.err.append(buf, static_cast<std::size_t>(k));
	close_all(p);
	drop_emulator_lines(r);
	return r;
}

std::vector<std::string> with_faults(const std::string &list, const std::vector<std::string> &args)
{
	// The sanitizers' runtime would rather come first; it works all the same.
	const char *asan = std::getenv("ASAN_OPTIONS");
	// env sets these for the program only; the ASan option is appended to any inherited ones,
	// after a colon.
	std::vector<std::string> v = {"/usr/bin/env", std::string("LD_PRELOAD=") + faults, "FAULTS=" + list,
		"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
	v.insert(v.end(), args.begin(), args.end());
	return v;
}

std::vector<std::string> quick_grace(const std::vector<std::string> &args)
{
	std::vector<std::string> v = {"/usr/bin/env", "FRAMECAP_TEST_GRACE=1"};
	v.insert(v.end(), args.begin(), args.end());
	return v;
}

bool delivered(pid_t pid, int sig, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	// Bit sig-1 of the hex masks in /proc status; for signal 10 that is 0x200. Both the thread's
	// and the shared pending sets count.
	unsigned long long bit = 1ull << (sig - 1);
	do {
		std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
		unsigned long long pending = 0;
		for (std::string l; std::getline(status, l);)
			if (l.rfind("SigPnd:", 0) == 0 || l.rfind("ShdPnd:", 0) == 0)
				pending |= std::stoull(l.substr(7), nullptr, 16);
		if (!(pending & bit))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	} while (ms_left(end) > 0);
	return false;
}

namespace {

struct call {
	long nr;
	const char *name;
};

// The calls the tests wait in, by this machine's numbers. A 32-bit port
// may poll through ppoll_time64.
const call here[] = {
	{SYS_read, "read"}, {SYS_write, "write"}, {SYS_openat, "openat"}, {SYS_ppoll, "ppoll"},
#ifdef SYS_ppoll_time64
	{SYS_ppoll_time64, "ppoll"},
#endif
#ifdef SYS_poll
	{SYS_poll, "poll"},
#endif
};

// A process under qemu-user sleeps in the host's calls, and /proc shows
// the host's numbers. qemu serves poll with ppoll.
const call host_x86_64[] = {{0, "read"}, {1, "write"}, {257, "openat"}, {271, "ppoll"}, {271, "poll"}};
const call host_aarch64[] = {{63, "read"}, {64, "write"}, {56, "openat"}, {73, "ppoll"}, {73, "poll"}};

template <std::size_t n> const char *name_of(const call (&table)[n], long nr)
{
	// The first match wins, so on the host tables 271 or 73 always names ppoll; an unknown number
	// gives "", which blocked_in never matches.
	for (const call &c : table)
		if (c.nr == nr)
			return c.name;
	return "";
}

// The name of the call numbered nr in pid's /proc, as the process made it.
const char *call_name(pid_t pid, long nr)
{
	// The child's exe link tells whether it runs under qemu-user, whose /proc shows the host's
	// call numbers.
	if (!qemu_exe("/proc/" + std::to_string(pid) + "/exe"))
		return name_of(here, nr);
	// Read once and kept without its newline.
	static const std::string host = [] {
		std::string a = slurp("/proc/sys/kernel/arch");
		return a.substr(0, a.find('\n'));
	}();
	if (host == "x86_64")
		return name_of(host_x86_64, nr);
	if (host == "aarch64")
		return name_of(host_aarch64, nr);
	ADD_FAILURE() << "under qemu on a " << host << " host, whose system call numbers the tests do not know";
	return "";
}

} // namespace

std::string asleep_in(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	// The command name in parentheses may itself hold spaces or ')', so the last ')' is taken;
	// only state S, a sleep that can be interrupted, counts.
	std::size_t paren = stat.rfind(')');
	if (paren == std::string::npos || stat.compare(paren + 1, 3, " S ") != 0)
		return "";
	std::string sys = slurp("/proc/" + std::to_string(pid) + "/syscall");
	// /proc/pid/syscall starts with a number only while the process is inside a call.
	if (sys.empty() || !std::isdigit(static_cast<unsigned char>(sys[0])))
		return "";
	return call_name(pid, std::stol(sys));
}

bool blocked_in(pid_t pid, std::initializer_list<long> calls, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	do {
		std::string in = asleep_in(pid);
		// Matches by name, so this machine's call numbers still meet qemu's host numbers through
		// the tables.
		bool found = std::any_of(
			calls.begin(), calls.end(), [&](long nr) { return !in.empty() && in == name_of(here, nr); });
		if (found)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	} while (ms_left(end) > 0);
	return false;
}

std::vector<std::string> after(const std::string &pre, const std::vector<std::string> &args)
{
	// sh runs pre, then exec replaces the shell with args, so the pid is the program's; "sh" fills
	// $0, so args start at $1.
	std::vector<std::string> v = {"/bin/sh", "-c", pre + "; exec \"$@\"", "sh"};
	v.insert(v.end(), args.begin(), args.end());
	return v;
}

std::string line(proc &p, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	std::string s;
	char c;
	// One byte per read, so nothing after the newline is taken from p.out; on timeout or end of
	// file a partial line is dropped and "" returned.
	while (ms_left(end) > 0) {
		pollfd f = {p.out, POLLIN, 0};
		if (poll(&f, 1, ms_left(end)) <= 0)
			break;
		if (read(p.out, &c, 1) != 1)
			break;
		s += c;
		if (c == '\n')
			return s;
	}
	return "";
}

void put(int fd, const bytes &s)
{
	std::size_t done = 0;
	while (done < s.size()) {
		ssize_t w = write(fd, s.data() + done, s.size() - done);
		// A write of zero bytes or any error but EINTR throws.
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			die("write");
		done += static_cast<std::size_t>(w);
	}
}

tmpdir::tmpdir()
{
	const char *base = std::getenv("TMPDIR");
	// An empty TMPDIR counts as unset; mkdtemp fills in the XXXXXX in place.
	std::string tpl = std::string(base && *base ? base : "/tmp") + "/framecap-test.XXXXXX";
	if (!mkdtemp(tpl.data()))
		die("mkdtemp");
	path = tpl;
}

tmpdir::~tmpdir()
{
	// FTW_DEPTH removes a directory's entries before it; FTW_PHYS removes links, not their
	// targets. A failing remove stops the walk.
	nftw(
		path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
		FTW_DEPTH | FTW_PHYS);
}

pty::pty()
{
	// O_NOCTTY keeps the pty from becoming the test process's controlling terminal; grantpt and
	// unlockpt must come before the slave can be opened.
	master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		die("posix_openpt");
	name = ptsname(master);
	slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (slave < 0)
		die(name);
}

pty::~pty()
{
	for (int fd : {master, slave})
		if (fd >= 0)
			close(fd);
}

adapter::adapter(std::string link) : name(std::move(link))
{
	plug();
}

adapter::~adapter()
{
	unplug();
}

void adapter::unplug()
{
	// Deleting a null port does nothing, so unplug also works before the first plug.
	delete port;
	port = nullptr;
	unlink(name.c_str());
}

void adapter::plug()
{
	// Plugging again puts a new pty, with a new slave name, behind the same link.
	unplug();
	port = new pty;
	if (symlink(port->name.c_str(), name.c_str()) != 0)
		die("symlink " + name);
}

namespace {

// The level of the line at bit k of sent at bps.
struct wave {
	const bytes &s;
	double bps;
	// Ten bit times per byte: a low start bit, eight data bits with the lowest first, a high stop
	// bit. Byte 0x01 is 0,1,0,0,0,0,0,0,0,1.
	long bits() const { return static_cast<long>(s.size()) * 10; }
	int level(long k) const
	{
		// Before and after the bytes the line idles high.
		if (k < 0 || k >= bits())
			return 1;
		long pos = k % 10;
		if (pos == 0)
			return 0;
		if (pos == 9)
			return 1;
		return (static_cast<unsigned char>(s[static_cast<std::size_t>(k / 10)]) >> (pos - 1)) & 1;
	}
	// A negative t gives a negative index, which reads as idle.
	int at(double t) const { return level(static_cast<long>(std::floor(t * bps))); }
};

// The next character a UART at rx receives, hunting for a start bit from
// time t on; its byte, and t moved to its stop bit. False at the end.
bool receive(const wave &w, double &t, double rx, int &byte)
{
	for (;;) {
		// The first sender bit boundary at or after t.
		long k = std::max(0L, static_cast<long>(std::ceil(t * w.bps)));
		// If t lands where the line is low, a falling edge there would be missed or misread, so
		// the hunt starts where the line is high again.
		if (w.at(t) == 0)  // a low stop bit: the line must go high first
			while (k < w.bits() && w.level(k) == 0)
				k++;
		// A start edge is a low bit after a high one.
		while (k < w.bits() && !(w.level(k) == 0 && w.level(k - 1) == 1))
			k++;
		if (k >= w.bits())
			return false;
		double t0 = static_cast<double>(k) / w.bps;
		// Samples at the middle of the start bit at the receiver's rate; a high level there
		// restarts the hunt from that point.
		if (w.at(t0 + 0.5 / rx) != 0) {  // not a start bit after all
			t = t0 + 0.5 / rx;
			continue;
		}
		byte = 0;
		// Data bits are sampled at 1.5 to 8.5 receiver bit times after the edge; with rx equal to
		// bps these are the middles of sender bits k+1 to k+8.
		for (int i = 0; i < 8; i++)
			byte |= w.at(t0 + (1.5 + i) / rx) << i;
		// t moves to the middle of the stop bit; its level is not sampled.
		t = t0 + 9.5 / rx;
		return true;
	}
}

double bps_of(speed_t s)
{
	static const std::pair<speed_t, double> rates[] = {{B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
		{B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
		{B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
		{B1500000, 1500000}, {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000}, {B600, 600}, {B300, 300}};
	for (auto &r : rates)
		if (r.first == s)
			return r.second;
	// A speed not in the table counts as 38400.
	return 38400;
}

}  // namespace

bytes uart(const bytes &sent, double dev_bps, double rx_bps)
{
	wave w{sent, dev_bps};
	bytes got;
	// At -1e-9 the first bit index is -1, idle, and the first boundary is 0.
	double t = -1e-9;  // just before the start: the line is idle, high
	for (int b; receive(w, t, rx_bps, b);)
		got += static_cast<char>(b);
	return got;
}

device::device(const pty &port, const bytes &sent, double dev_bps)
{
	run = std::thread([this, master = port.master, sent, dev_bps] {
		wave w{sent, dev_bps};
		auto start = clk::now();
		double t = -1e-9;
		bytes out;
		for (int b; !stop;) {
			termios tio;
			// The receiver's rate is the pty's input speed, read again for each character, so a
			// speed change applies from the next one.
			if (tcgetattr(master, &tio) != 0 || !receive(w, t, bps_of(cfgetispeed(&tio)), b))
				break;
			out += static_cast<char>(b);
			// The real time at which this character's stop bit is reached, counted from the
			// thread's start.
			auto due = start + std::chrono::microseconds(static_cast<long long>(t * 1e6));
			// Characters are batched until the next is over 2 ms ahead or 256 wait, then written
			// at their due time, so bytes arrive about at line speed.
			if (due > clk::now() + std::chrono::milliseconds(2) || out.size() >= 256) {
				std::this_thread::sleep_until(due);
				if (write(master, out.data(), out.size()) < 0)
					break;
				out.clear();
			}
		}
		if (!out.empty() && write(master, out.data(), out.size()) < 0)
			return;
	});
}

device::~device()
{
	// The loop checks stop between characters, so the join waits out at most the current sleep and
	// write.
	stop = true;
	run.join();
}

int open_fd(const std::string &path, int flags)
{
	int fd = open(path.c_str(), flags | O_CLOEXEC);
	// A failure is recorded without stopping the test, and -1 is returned.
	if (fd < 0)
		ADD_FAILURE() << path << ": " << std::strerror(errno);
	return fd;
}

namespace {

void relay(int from, int to)
{
	char buf[4096];
	// Copies until end of file or an error on either side, finishing each short write.
	for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;)
		for (ssize_t at = 0, w; at < n; at += w)
			if ((w = write(to, buf + at, static_cast<std::size_t>(n - at))) <= 0)
				return;
}

}  // namespace

// Each thread copies one master to the other, so what one slave's user writes the other's reads.
null_modem::null_modem() : ab(relay, a.master, b.master), ba(relay, b.master, a.master) {}

null_modem::~null_modem()
{
	// With both slaves closed the masters' reads fail, which ends both relay loops so the joins
	// return.
	close(a.slave);
	close(b.slave);
	a.slave = b.slave = -1;
	ab.join();
	ba.join();
}

termios settings(int fd)
{
	// Zeroed, so a failed tcgetattr returns zeros along with the recorded failure.
	termios t{};
	EXPECT_EQ(tcgetattr(fd, &t), 0) << std::strerror(errno);
	return t;
}

void expect_same(const termios &a, const termios &b)
{
	EXPECT_EQ(a.c_iflag, b.c_iflag);
	EXPECT_EQ(a.c_oflag, b.c_oflag);
	EXPECT_EQ(a.c_cflag, b.c_cflag);
	EXPECT_EQ(a.c_lflag, b.c_lflag);
	EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b));
	EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
	for (int i = 0; i < NCCS; i++)
		EXPECT_EQ(a.c_cc[i], b.c_cc[i]) << "c_cc[" << i << "]";
}

bool make_raw(int fd)
{
	termios t = settings(fd);
	cfmakeraw(&t);
	return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool soon_off(int fd, tcflag_t termios::*field, tcflag_t bit)
{
	// Up to 1000 tries 5 ms apart, about five seconds, for the program under test to clear the
	// bit.
	for (int i = 0; i < 1000; i++) {
		if (!(settings(fd).*field & bit))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

bool raw_soon(int fd)
{
	return soon_off(fd, &termios::c_lflag, ICANON);
}

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

bytes slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

void spew(const std::string &path, const bytes &content)
{
	std::ofstream f(path, std::ios::binary);
	f << content;
	if (!f.flush())
		throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> files(const std::string &dir)
{
	// nftw's callback cannot capture, so these statics carry the state into it. skip drops "dir/":
	// for dir /tmp/x, /tmp/x/a/b gives a/b. Only regular files are listed, sorted.
	static std::vector<std::string> *found;
	static std::size_t skip;
	std::vector<std::string> v;
	found = &v;
	skip = dir.size() + 1;
	nftw(
		dir.c_str(),
		[](const char *p, const struct stat *, int type, FTW *) {
			if (type == FTW_F)
				found->push_back(std::string(p).substr(skip));
			return 0;
		},
		16, FTW_PHYS);
	std::sort(v.begin(), v.end());
	return v;
}

bytes raw(std::initializer_list<int> b)
{
	bytes s;
	for (int c : b)
		s += static_cast<char>(c);
	return s;
}

bytes all_values(std::size_t n)
{
	bytes s;
	// 7 is odd, so any 256 consecutive i give each byte value once.
	for (std::size_t i = 0; i < n; i++)
		s += static_cast<char>(i * 7 % 256);
	return s;
}

bytes rep(std::size_t n, int byte)
{
	return bytes(n, static_cast<char>(byte));
}

bytes pkt(int type, const bytes &payload, int check)
{
	// The length counts the four header bytes and the check byte, big-endian: "hello" gives 10, so
	// F0 type 00 0A hello check.
	std::size_t len = payload.size() + 5;
	return raw({0xF0, type, static_cast<int>(len >> 8), static_cast<int>(len & 0xFF)}) + payload +
		raw({check});
}

bytes random_bytes(std::size_t n, unsigned seed)
{
	// A fixed seed gives the same bytes for the same n and seed; each draw keeps its low eight
	// bits.
	std::mt19937 g(seed);
	bytes s(n, '\0');
	for (auto &c : s)
		c = static_cast<char>(g());
	return s;
}

bytes datas(int n, int from, std::size_t len, bytes *payloads)
{
	bytes s;
	for (int i = 0; i < n; i++) {
		// Letters cycle a to z and check numbers wrap at 256; each payload is also appended to
		// *payloads, which must not be null.
		bytes p = rep(len, 'a' + i % 26);
		s += pkt(0x20, p, (from + i) & 0xFF);
		*payloads += p;
	}
	return s;
}

std::string sha256_of(const bytes &content)
{
	tmpdir d;
	spew(d / "f", content);
	std::string cmd = "sha256sum " + d / "f";
	FILE *p = popen(cmd.c_str(), "r");
	// Zeroed, so a short read still leaves a terminated string; the first 64 characters of
	// sha256sum's output are the hex digest.
	char hex[65] = {};
	EXPECT_TRUE(p && std::fread(hex, 1, 64, p) == 64);
	if (p)
		pclose(p);
	return hex;
}

std::string signame(int sig)
{
	// glibc gives the name without "SIG"; an unknown signal falls back to its number.
	const char *name = sigabbrev_np(sig);
	return name ? name : std::to_string(sig);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> v;
	// getline drops each newline, and a final newline adds no empty line.
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return v;
}

std::string logline(const char *name, std::size_t length, int check)
{
	return std::string(name) + " length: " + std::to_string(length) + " check: " + std::to_string(check) +
		"\n";
}

std::string oos(int want, int saw)
{
	return "PACKET OUT OF SEQUENCE: Expected:" + std::to_string(want) + " Saw:" + std::to_string(saw) + "\n";
}

bool holds(const std::string &path, const bytes &want, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	do {
		// Checked at least once, then every 5 ms until the deadline.
		if (slurp(path) == want)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	} while (ms_left(end) > 0);
	return false;
}

std::size_t read_some(int fd, std::size_t n)
{
	std::size_t got = 0;
	char buf[4096];
	while (got < n) {
		// Reads and discards up to n bytes, stopping early at end of file or an error.
		ssize_t k = read(fd, buf, std::min(sizeof buf, n - got));
		if (k <= 0)
			break;
		got += static_cast<std::size_t>(k);
	}
	return got;
}

std::string read_slowly(int fd, useconds_t pause)
{
	std::string s;
	char buf[4096];
	for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) {
		s.append(buf, static_cast<std::size_t>(k));
		// The pause after each read lets the pipe fill, so the writer keeps meeting a full pipe.
		usleep(pause);
	}
	close(fd);
	return s;
}

std::string summary(std::size_t packets, std::size_t datas, std::size_t written, std::size_t broken,
	std::size_t skipped, bool trailer)
{
	return "framecap: " + std::to_string(packets) + " packets, " + std::to_string(datas) + " DATA, " +
		std::to_string(written) + " bytes written, " + std::to_string(broken) + " out of sequence, " +
		std::to_string(skipped) + " bytes skipped, " + (trailer ? "TRAILER seen" : "no TRAILER") + "\n";
}

proc held_up(const tmpdir &dir, const std::vector<std::string> &args, bytes *payloads, int out_fd)
{
	// 4000 DATA packets of 300 bytes each, check numbers from 1: 4000 × 305 = 1,220,000 bytes on
	// the child's standard input.
	spew(dir / "in", datas(4000, 1, 300, payloads));
	int in = open_fd(dir / "in", O_RDONLY);
	proc p = start(args, dir.path, in, out_fd);
	close(in);
	return p;
}

void expect_whole_packets(const bytes &got, const bytes &payloads, std::size_t len, std::size_t min)
{
	EXPECT_GE(got.size(), min);
	// The output must be a prefix of payloads that ends on a packet boundary and holds at least
	// min bytes.
	EXPECT_EQ(got.size() % len, 0u);
	EXPECT_EQ(got, payloads.substr(0, got.size()));
}

}  // namespace t
