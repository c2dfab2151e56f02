// lines.cpp: see lines.h.
#include "lines.h"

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

#include "util.h"

namespace t {

using namespace detail;

// Every stream gets -1, so spawn makes pipes for the two slots that are not fd, and opens the
// slave by its name in the child.
proc start_on_tty(const std::vector<std::string> &args, const pty &port, int fd, const std::string &dir)
{
	return spawn(args, dir, -1, -1, -1, &port.name, fd);
}

pty::pty()
{
	// O_NOCTTY keeps the master from becoming the test's controlling terminal; the slave cannot be
	// opened until grantpt and unlockpt have succeeded.
	master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		die("posix_openpt");
	// ptsname returns a static buffer, so its text is copied into name at once.
	name = ptsname(master);
	slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (slave < 0)
		die(name);
}

pty::~pty()
{
	// An end closed elsewhere and set to -1, as null_modem does with its slaves, is skipped.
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

// Deleting a null port does nothing, and a failed unlink of a missing name is ignored, so
// unplugging twice or before any plug is harmless.
void adapter::unplug()
{
	delete port;
	port = nullptr;
	unlink(name.c_str());
}

void adapter::plug()
{
	// Without the unplug first, a second plug would leave the old pty open and symlink would fail
	// because the name exists.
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
	// Ten bits a byte on the line: start, eight data bits, stop.
	long bits() const { return static_cast<long>(s.size()) * 10; }
	// For 'A' (0x41): k=10 is its start bit, 0; k=11 is data bit 0, 1; k=12 is bit 1, 0; k=19 is
	// the stop bit, 1. Any k before or past the bytes is idle, high.
	int level(long k) const
	{
		if (k < 0 || k >= bits())
			return 1;
		long pos = k % 10;
		if (pos == 0)
			return 0;
		if (pos == 9)
			return 1;
		return (static_cast<unsigned char>(s[static_cast<std::size_t>(k / 10)]) >> (pos - 1)) & 1;
	}
	// At 9600 bps, t=0.0001 s gives floor(0.96), bit 0.
	int at(double t) const { return level(static_cast<long>(std::floor(t * bps))); }
};

// The next character a UART at rx receives, hunting for a start bit from
// time t on; its byte, and t moved to its stop bit. False at the end.
bool receive(const wave &w, double &t, double rx, int &byte)
{
	for (;;) {
		// The first bit edge at or after t; the search for a start bit begins there.
		long k = std::max(0L, static_cast<long>(std::ceil(t * w.bps)));
		if (w.at(t) == 0)  // a low stop bit: the line must go high first
			while (k < w.bits() && w.level(k) == 0)
				k++;
		// A start is a high-to-low edge; level(-1) is idle high, so a start bit at k=0 is found.
		while (k < w.bits() && !(w.level(k) == 0 && w.level(k - 1) == 1))
			k++;
		if (k >= w.bits())
			return false;
		double t0 = static_cast<double>(k) / w.bps;
		// The receiver checks its start bit half of its own bit time after the edge, so a glitch
		// shorter than that is skipped.
		if (w.at(t0 + 0.5 / rx) != 0) {  // not a start bit after all
			t = t0 + 0.5 / rx;
			continue;
		}
		byte = 0;
		// Data bits are sampled at the receiver's rate: with dev 9600 and rx 19200, bit 0 is
		// sampled 1.5/19200 s after the edge, still inside the sender's start bit, so the byte
		// comes out garbled.
		for (int i = 0; i < 8; i++)
			byte |= w.at(t0 + (1.5 + i) / rx) << i;
		// t rests mid-stop-bit; if the line is low there, the next call first waits for it to go
		// high.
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
	// A speed missing from the table is treated as 38400.
	return 38400;
}

}  // namespace

bytes uart(const bytes &sent, double dev_bps, double rx_bps)
{
	wave w{sent, dev_bps};
	bytes got;
	double t = -1e-9;  // just before the start: the line is idle, high
	// t starts just before zero so that at(t) reads bit -1, idle, and the first edge can be at bit
	// 0.
	for (int b; receive(w, t, rx_bps, b);)
		got += static_cast<char>(b);
	return got;
}

namespace {

// Write all of s to fd, but give up once stop is set: a line nobody reads
// any more must not hold the device for good.
bool send(int fd, const bytes &s, const volatile bool &stop)
{
	for (std::size_t at = 0; at < s.size();) {
		pollfd f = {fd, POLLOUT, 0};
		// Polling in 100 ms turns lets stop be seen even while the master has no room.
		if (poll(&f, 1, 100) <= 0) {
			if (stop)
				return false;
			continue;
		}
		ssize_t w = write(fd, s.data() + at, s.size() - at);
		if (w < 0 && errno != EINTR && errno != EAGAIN)
			return false;
		// A short write moves at only by what went; EAGAIN or EINTR adds nothing and the loop
		// retries.
		at += w > 0 ? static_cast<std::size_t>(w) : 0;
	}
	return true;
}

}  // namespace

device::device(const pty &port, const bytes &sent, double dev_bps)
{
	// The lambda holds its own copy of sent and the master's number, and reaches stop through
	// this.
	run = std::thread([this, master = port.master, sent, dev_bps] {
		// Its writes wait for room by poll, so that stop is heard.
		int flags = fcntl(master, F_GETFL);
		fcntl(master, F_SETFL, flags | O_NONBLOCK);
		// Its destructor puts the master's old flags back on every way out of the thread, the
		// early return included.
		struct restore {
			int fd, flags;
			~restore() { fcntl(fd, F_SETFL, flags); }
		} back{master, flags};
		wave w{sent, dev_bps};
		auto start = clk::now();
		double t = -1e-9;
		bytes out;
		for (int b; !stop;) {
			termios tio;
			// The speed is read again for each byte, so a program that changes the slave's speed
			// mid-stream changes how the later bytes arrive; a failed tcgetattr ends the device.
			if (tcgetattr(master, &tio) != 0 || !receive(w, t, bps_of(cfgetispeed(&tio)), b))
				break;
			out += static_cast<char>(b);
			// due is when this byte's stop bit has come on a real line; bytes pile up while due is
			// within 2 ms, and are written once the device has fallen behind or 256 have gathered,
			// after sleeping until due.
			auto due = start + std::chrono::microseconds(static_cast<long long>(t * 1e6));
			if (due > clk::now() + std::chrono::milliseconds(2) || out.size() >= 256) {
				std::this_thread::sleep_until(due);
				if (!send(master, out, stop))
					return;
				out.clear();
			}
		}
		// Whatever piled up when the loop ended is still written.
		send(master, out, stop);
	});
}

device::~device()
{
	// stop is set before the join so that the loop and any send in progress give up.
	stop = true;
	if (run.joinable())
		run.join();
}

void device::wait()
{
	// stop stays unset, so this returns only once every byte has been written or a write failed.
	if (run.joinable())
		run.join();
}

namespace {

void relay(int from, int to)
{
	char buf[4096];
	// Copies until its read returns 0 or fails; a write that fails or writes nothing ends the
	// relay too.
	for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;)
		for (ssize_t at = 0, w; at < n; at += w)
			if ((w = write(to, buf + at, static_cast<std::size_t>(n - at))) <= 0)
				return;
}

}  // namespace

// a and b are declared before ab and ba, so both masters are open before either relay starts.
null_modem::null_modem() : ab(relay, a.master, b.master), ba(relay, b.master, a.master) {}

null_modem::~null_modem()
{
	// Closing the slaves makes the relays' reads fail; -1 stops ~pty closing them again, and the
	// joins finish before the masters close.
	close(a.slave);
	close(b.slave);
	a.slave = b.slave = -1;
	ab.join();
	ba.join();
}

std::string read_until(int master, const std::string &want, int timeout)
{
	std::string s;
	char buf[4096];
	auto end = clk::now() + std::chrono::seconds(timeout);
	// The deadline covers the whole wait, not each read; whatever came is returned even if want
	// never did.
	while (s.find(want) == std::string::npos) {
		int left = ms_left(end);
		pollfd f = {master, POLLIN, 0};
		if (left == 0 || poll(&f, 1, left) <= 0)
			break;
		ssize_t k = read(master, buf, sizeof buf);
		if (k <= 0)
			break;
		s.append(buf, static_cast<std::size_t>(k));
	}
	return s;
}

std::string type_interrupt(const pty &term, pid_t pid)
{
	termios t = settings(term.slave), quiet = t;
	// With ISIG off, the ^C written to the master is echoed but raises no signal; kill sends it
	// only after the echo has been read, in the order a person sees.
	quiet.c_lflag &= ~static_cast<tcflag_t>(ISIG);
	EXPECT_EQ(tcsetattr(term.slave, TCSANOW, &quiet), 0);
	put(term.master, "\x03");
	std::string echoed = read_until(term.master, "^C");
	EXPECT_NE(echoed.find("^C"), std::string::npos) << "no echo";
	EXPECT_EQ(tcsetattr(term.slave, TCSANOW, &t), 0);
	kill(pid, SIGINT);
	return echoed;
}

std::vector<std::string> lines_after_interrupt(const pty &term, proc &p, std::string shown, const std::string &until)
{
	shown += type_interrupt(term, p.pid);
	// finish drains only the pipes; what p wrote on the terminal stays on the master to be read
	// next.
	result r = finish(p);
	EXPECT_EQ(r.sig, SIGINT);
	shown += read_until(term.master, until);
	EXPECT_NE(shown.find("^C"), std::string::npos) << "no echo to cover";
	std::vector<std::string> lines = shown_lines(shown);
	for (const std::string &l : lines)
		EXPECT_EQ(l.find("^C"), std::string::npos) << l;
	return lines;
}

std::vector<std::string> shown_lines(const std::string &out)
{
	// The vector starts with one empty line; each newline opens another.
	std::vector<std::string> v(1);
	std::size_t col = 0;
	for (char c : out) {
		if (c == '\r') {
			col = 0;
		} else if (c == '\n') {
			v.emplace_back();
			col = 0;
		} else {
			std::string &l = v.back();
			// Writing past a line's end pads it with spaces: "abc\rX" shows "Xbc", "ab\r\rabcd"
			// shows "abcd".
			if (l.size() <= col)
				l.resize(col + 1, ' ');
			l[col++] = c;
		}
	}
	for (std::string &l : v)
		l.erase(l.find_last_not_of(' ') + 1);
	// Only the line a final newline opened is dropped; empty lines before it stay.
	if (v.back().empty())
		v.pop_back();
	return v;
}

termios settings(int fd)
{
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
	// Up to 1000 checks 5 ms apart, about five seconds; each check that cannot read the settings
	// also fails the test.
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

}  // namespace t
