// proc.cpp: see proc.h.
#include "proc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "files.h"
#include "procfs.h"
#include "streams.h"
#include "util.h"

namespace t {

namespace detail {

[[noreturn]] void die(const std::string &what)
{
	// errno is read when this runs, so it must be called straight after the call that failed.
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

int ms_left(clk::time_point end)
{
	auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
	// A deadline already past, or less than a millisecond away, gives 0, which callers take as
	// time up.
	return d < 0 ? 0 : static_cast<int>(d);
}

}  // namespace detail

using namespace detail;

namespace {

// A write end that the reader closed must not kill the tests.
const bool sigpipe_ignored = [] {
	// Runs once, while the harness is loaded, before any test starts a program.
	std::signal(SIGPIPE, SIG_IGN);
	return true;
}();

void pipe2x(int fds[2])
{
	if (pipe2(fds, O_CLOEXEC) != 0)
		die("pipe");
}

}  // namespace

proc detail::spawn(const std::vector<std::string> &args, const std::string &dir, int in_fd, int out_fd, int err_fd,
	const std::string *tty, int tty_fd)
{
	(void)sigpipe_ignored;
	// A stream is a pipe only when no descriptor is given for it and it is not the terminal's
	// slot; start_on_tty with fd 1 gets pipes for input and error.
	bool in_pipe = in_fd < 0 && tty_fd != 0, out_pipe = out_fd < 0 && tty_fd != 1, err_pipe = err_fd < 0 && tty_fd != 2;
	int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
	if (in_pipe)
		pipe2x(in);
	if (out_pipe)
		pipe2x(out);
	if (err_pipe)
		pipe2x(err);

	// The pointers point into args, which stays alive through the fork until execv copies them.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		if (tty) {
			// setsid leaves the child with no controlling terminal, so opening the slave and
			// TIOCSCTTY can make it the session's; exit 125 marks that this failed.
			setsid();
			int t = open(tty->c_str(), O_RDWR);
			if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0)
				_exit(125);
			(tty_fd == 0 ? in_fd : tty_fd == 1 ? out_fd : err_fd) = t;
		}
		// dup2 clears close-on-exec on the copies.
		dup2(in_pipe ? in[0] : in_fd, 0);
		// With a terminal in slot 1, out_fd now holds the slave opened above, which dup2 puts on
		// descriptor 1.
		dup2(out_pipe ? out[1] : out_fd, 1);
		dup2(err_pipe ? err[1] : err_fd, 2);
		// No core files from the signals that leave them.
		struct rlimit no_core = {0, 0};
		// A zero limit, soft and hard, for core files.
		setrlimit(RLIMIT_CORE, &no_core);
		// As a foreground job would start, whatever the test runner ignores.
		for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGALRM})
			std::signal(sig, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		// 126 for a bad dir and 127 for a failed execv tell these apart in result.code; execv does
		// no PATH search, so args[0] must be a path.
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		execv(argv[0], argv.data());
		_exit(127);
	}
	proc p;
	p.pid = pid;
	// The child's ends are closed here, so that its own closing them brings end of file, or a
	// broken pipe, on ours.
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

namespace {

void close_all(proc &p)
{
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
	// WNOHANG checked each millisecond; the SIGKILL is sent once at the deadline, and the loop
	// waits on until the child is reaped. A killed child leaves code at -1.
	while (waitpid(p.pid, &st, WNOHANG) != p.pid) {
		if (ms_left(end) == 0 && !r.hung) {
			r.hung = true;
			kill(p.pid, SIGKILL);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	if (WIFEXITED(st))
		r.code = WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		r.sig = WTERMSIG(st);
}

// qemu-user says so itself when its program dies of a signal that leaves a
// core: a line of the emulator's, not of the program's.
void drop_emulator_lines(result &r)
{
	if (!emulated())
		return;
	const std::string said = "qemu: uncaught target signal ";
	// Each such line found at the start of a line is erased with its newline; the search stops at
	// the first match that is not at a line start.
	for (std::size_t at; (at = r.err.find(said)) != std::string::npos &&
	     (at == 0 || r.err[at - 1] == '\n');) {
		std::size_t end = r.err.find('\n', at);
		r.err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
	}
}

}  // namespace

proc start(const std::vector<std::string> &args, const std::string &dir, int in_fd, int out_fd, int err_fd)
{
	return spawn(args, dir, in_fd, out_fd, err_fd);
}

result finish(proc &p, const bytes &input, int timeout)
{
	result r;
	auto end = clk::now() + std::chrono::seconds(timeout);
	std::size_t sent = 0;
	// Non-blocking, so a full input pipe cannot stop the loop from reading the outputs the program
	// is writing meanwhile.
	if (p.in >= 0)
		fcntl(p.in, F_SETFL, fcntl(p.in, F_GETFL) | O_NONBLOCK);
	for (;;) {
		// Empty input closes standard input on the first turn: the program sees end of file at
		// once.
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
		// The loop ends only when input and both outputs are closed.
		if (n == 0)
			break;
		int left = ms_left(end);
		// A poll that times out marks the run hung and kills the program; what was read so far is
		// kept.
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
				ssize_t w = write(fd, input.data() + sent, input.size() - sent);
				if (w > 0)
					sent += static_cast<std::size_t>(w);
				else if (w < 0 && errno != EAGAIN && errno != EINTR)
					sent = input.size();  // it stopped reading
				continue;
			}
			char buf[65536];
			ssize_t k = read(fd, buf, sizeof buf);
			if (k > 0) {
				(fd == p.out ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
			} else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
				close(fd);
				(fd == p.out ? p.out : p.err) = -1;
			}
		}
	}
	close_all(p);
	// The same deadline is used, so a program that closed its outputs but does not exit is still
	// killed in time.
	wait_for(p, r, end);
	drop_emulator_lines(r);
	return r;
}

result run(const std::vector<std::string> &args, const bytes &input, const std::string &dir)
{
	proc p = start(args, dir);
	return finish(p, input);
}

result run_file(const std::vector<std::string> &args, const bytes &input, const std::string &dir)
{
	std::string path = dir + "/.input";
	spew(path, input);
	// The program gets its own copy of the descriptor through dup2, so ours is closed once it has
	// started.
	int fd = open_fd(path, O_RDONLY);
	proc p = start(args, dir, fd);
	close(fd);
	result r = finish(p);
	unlink(path.c_str());
	return r;
}

result finish_open(proc &p, const bytes &input, int timeout)
{
	// The copy keeps the pipe's write end open after finish closes p.in, so the program never sees
	// end of file; it is closed only after the program has ended.
	int keep = dup(p.in);
	result r = finish(p, input, timeout);
	close(keep);
	return r;
}

result reap(proc &p, int timeout)
{
	result r;
	// Nothing reads standard output while waiting, so a program that fills that pipe stays blocked
	// until killed.
	wait_for(p, r, clk::now() + std::chrono::seconds(timeout));
	// What it wrote on standard error is all there now.
	char buf[4096];
	// Non-blocking, so once the pipe is empty the read fails instead of waiting.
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
	// env sets the variables and then runs args; any ASAN_OPTIONS already set are kept, with
	// verify_asan_link_order=0 after them.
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

std::vector<std::string> after(const std::string &pre, const std::vector<std::string> &args)
{
	// "sh" becomes $0 and args become "$@"; exec replaces the shell, so the pid is the program's
	// own once pre has run, as with pre "ulimit -f 1".
	std::vector<std::string> v = {"/bin/sh", "-c", pre + "; exec \"$@\"", "sh"};
	v.insert(v.end(), args.begin(), args.end());
	return v;
}

std::string line(proc &p, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	std::string s;
	char c;
	while (ms_left(end) > 0) {
		pollfd f = {p.out, POLLIN, 0};
		if (poll(&f, 1, ms_left(end)) <= 0)
			break;
		// One byte at a time, so nothing past the newline leaves the pipe; a later call reads on
		// from there.
		if (read(p.out, &c, 1) != 1)
			break;
		s += c;
		if (c == '\n')
			return s;
	}
	// A line cut short by the timeout, or by end of file, is dropped and "" returned.
	return "";
}

std::string err_line(proc &p, int timeout)
{
	// A copy whose out is p's error pipe, so line reads standard error.
	proc errs = {p.pid, p.in, p.err, -1};
	return line(errs, timeout);
}

std::string said(proc &p, const std::string &want, int timeout)
{
	// Lines without want are used up; the first empty result, a timeout or end of file, ends the
	// search.
	for (std::string l; !(l = err_line(p, timeout)).empty();)
		if (l.find(want) != std::string::npos)
			return l;
	return "";
}

void put(int fd, const bytes &s)
{
	std::size_t done = 0;
	while (done < s.size()) {
		ssize_t w = write(fd, s.data() + done, s.size() - done);
		if (w < 0 && errno == EINTR)
			continue;
		// A write of nothing is taken as a failure too, so the loop cannot spin.
		if (w <= 0)
			die("write");
		done += static_cast<std::size_t>(w);
	}
}

std::size_t read_some(int fd, std::size_t n)
{
	std::size_t got = 0;
	char buf[4096];
	while (got < n) {
		// Reads block; end of file or an error stops early, and the count read so far is returned.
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
		usleep(pause);
	}
	close(fd);
	return s;
}

proc held_up(const tmpdir &dir, const std::vector<std::string> &args, bytes *payloads, int out_fd)
{
	// The file is written whole before the program starts, so the program is never waiting on its
	// input.
	spew(dir / "in", datas(4000, 1, 300, payloads));
	int in = open_fd(dir / "in", O_RDONLY);
	proc p = start(args, dir.path, in, out_fd);
	close(in);
	return p;
}

void expect_whole_packets(const bytes &got, const bytes &payloads, std::size_t len, std::size_t min)
{
	EXPECT_GE(got.size(), min);
	// With len 300, got of 900 bytes holds three whole packets and must equal the first 900 bytes
	// of payloads.
	EXPECT_EQ(got.size() % len, 0u);
	EXPECT_EQ(got, payloads.substr(0, got.size()));
}

}  // namespace t
