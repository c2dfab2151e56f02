// lines.h: serial lines for the tests: pseudo-terminals, an adapter that is
// unplugged and plugged again, a null-modem cable, and a model of a real
// UART that cares for the speed as a pseudo-terminal does not.
#pragma once

#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "proc.h"

namespace t {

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
	void wait();  // until all of sent is on the line
	device(const device &) = delete;
	device &operator=(const device &) = delete;
};

// Start args in dir with the pty's slave as its controlling terminal, in a
// session of its own, and as its descriptor fd (0, 1 or 2); the other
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

// What the master of a pty gives until want has come, or timeout seconds.
std::string read_until(int master, const std::string &want, int timeout = 10);

// ^C typed on the terminal whose master is term.master, for the program
// pid: the terminal echoes it, then the signal comes. (The kernel sends the
// signal first and echoes after, so that the program's last words and the
// echo may come in either order; a test takes the order a person sees.)
// What the master gave meanwhile, the echo included.
std::string type_interrupt(const pty &term, pid_t pid);

// What a terminal shows of out, line by line: a carriage return goes back
// to the start of the line, and what follows writes over what stood there.
std::vector<std::string> shown_lines(const std::string &out);

// ^C typed on term (type_interrupt) for p, which dies of it: what term
// shows, shown so far and the rest up to until, line by line. The echoed
// ^C is in what came, and in no line as it stands: what p wrote last went
// over it.
std::vector<std::string> lines_after_interrupt(const pty &term, proc &p, std::string shown, const std::string &until);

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

}  // namespace t
