// The figures of the status lines, at the edges of their units.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "meter.h"

namespace {

std::string shown(char *(*f)(char *, std::uint64_t), std::uint64_t n)
{
	char buf[64];
	return std::string(buf, f(buf, n));
}

TEST(meter, amounts_at_the_edges_of_their_units)
{
	struct amount_case {
		std::uint64_t n;
		const char *shown;
	};
	for (amount_case c : {amount_case{0, "0 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {99999, "99.9 kB"},
		     {999999, "999.9 kB"}, {1000000, "1.0 MB"}, {1500000000, "1.5 GB"}})
		EXPECT_EQ(shown(amount, c.n), c.shown) << c.n;
}

// The time of the log, from the epoch to past 2100: leap days, the ends of
// days and years.
TEST(meter, utc_stamps)
{
	const struct {
		std::int64_t ms;
		const char *stamp;
	} cases[] = {
		{0, "1970-01-01T00:00:00.000Z"},
		{951782400000, "2000-02-29T00:00:00.000Z"},
		{1709164800123, "2024-02-29T00:00:00.123Z"},
		{1781926812123, "2026-06-20T03:40:12.123Z"},
		{1798761599999, "2026-12-31T23:59:59.999Z"},
		{4102444800000, "2100-01-01T00:00:00.000Z"},
	};
	for (const auto &c : cases) {
		char buf[stamp_len];
		EXPECT_EQ(utc_stamp(buf, c.ms), buf + stamp_len);
		EXPECT_EQ(std::string(buf, stamp_len), c.stamp);
	}
}

TEST(meter, rates_and_clocks_at_their_edges)
{
	char buf[64];
	EXPECT_EQ(std::string(buf, rate(buf, 999, 1000)), "999 B/s");
	EXPECT_EQ(std::string(buf, rate(buf, 1000, 1000)), "1.0 kB/s");
	EXPECT_EQ(std::string(buf, rate(buf, 5000, 0)), "0 B/s");  // no time yet: no rate
	struct clock_case {
		std::int64_t ms;
		const char *shown;
	};
	for (clock_case c : {clock_case{0, "0:00"}, {59999, "0:59"}, {60000, "1:00"}, {3599999, "59:59"},
		     {3600000, "1:00:00"}, {36061000, "10:01:01"}, {-5, "0:00"}})
		EXPECT_EQ(std::string(buf, hms(buf, c.ms)), c.shown) << c.ms;
}

// Standard error on a pseudo-terminal in raw mode, for the scope: what the
// meter writes there is read back from its master.
struct on_a_terminal {
	int master = -1, slave = -1, err = -1;
	on_a_terminal()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY);
		EXPECT_GE(master, 0);
		EXPECT_EQ(grantpt(master), 0);
		EXPECT_EQ(unlockpt(master), 0);
		slave = open(ptsname(master), O_RDWR | O_NOCTTY);
		EXPECT_GE(slave, 0);
		termios t;
		EXPECT_EQ(tcgetattr(slave, &t), 0);
		cfmakeraw(&t);
		EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
		err = dup(2);
		EXPECT_EQ(dup2(slave, 2), 2);
		meter_start();
	}
	~on_a_terminal()
	{
		back();
		close(slave);
		close(master);
	}
	on_a_terminal(const on_a_terminal &) = delete;
	on_a_terminal &operator=(const on_a_terminal &) = delete;

	// Standard error as it was.
	void back()
	{
		if (err < 0)
			return;
		dup2(err, 2);
		close(err);
		err = -1;
		meter_start();
	}

	// What came to the terminal: n bytes or what came before ten seconds
	// passed (the writes may come in pieces on a loaded machine), and
	// whatever else is there by then.
	std::string read_back(std::size_t n)
	{
		back();
		std::string shown;
		char buf[256];
		for (pollfd f = {master, POLLIN, 0}; poll(&f, 1, shown.size() < n ? 10000 : 0) == 1;) {
			ssize_t k = read(master, buf, sizeof buf);
			if (k <= 0)
				break;
			shown.append(buf, static_cast<std::size_t>(k));
		}
		return shown;
	}
};

// On a terminal each line goes over the last: back to its start, and a
// shorter one padded with spaces over what of the longer would show; the
// last ends with a newline.
TEST(meter, on_a_terminal_a_shorter_line_covers_the_longer)
{
	on_a_terminal tty;
	bool ok = meter_show("framecap: 12.5 kB", 17, false, nullptr) && meter_show("framecap: 1 B", 13, false, nullptr) &&
		meter_show("framecap: 2 B", 13, true, nullptr);
	EXPECT_TRUE(ok);
	const std::string want = "\rframecap: 12.5 kB\rframecap: 1 B    \rframecap: 2 B\n";
	EXPECT_EQ(tty.read_back(want.size()), want);
}

// The status line is cleared off a terminal before other output goes
// there: the whole of it, its last column too.
TEST(meter, clearing_covers_the_whole_line)
{
	on_a_terminal tty;
	EXPECT_TRUE(meter_show("framecap: 1 B", 13, false, nullptr));
	meter_clear(nullptr);
	meter_clear(nullptr);  // nothing shown: nothing to clear
	const std::string want = "\rframecap: 1 B\r" + std::string(13, ' ') + "\r";
	EXPECT_EQ(tty.read_back(want.size()), want);
}

}  // namespace
