// The figures of the status lines, at the edges of their units.
#include <gtest/gtest.h>

#include <string>

#include "meter.h"

namespace {

// f writes into buf and returns the end of what it wrote, so no terminating NUL is needed.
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
	// 999 stays in bytes and 1000 becomes 1.0 kB. 99999 and 999999 show 99.9 and 999.9 kB, cut
	// rather than rounded up to the next figure or unit.
	for (amount_case c : {amount_case{0, "0 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {99999, "99.9 kB"},
		     {999999, "999.9 kB"}, {1000000, "1.0 MB"}, {1500000000, "1.5 GB"}})
		EXPECT_EQ(shown(amount, c.n), c.shown) << c.n;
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
	// 59999 ms shows 0:59, so seconds are cut. Hours appear from 3600000 ms, and a negative time
	// shows 0:00.
	for (clock_case c : {clock_case{0, "0:00"}, {59999, "0:59"}, {60000, "1:00"}, {3599999, "59:59"},
		     {3600000, "1:00:00"}, {36061000, "10:01:01"}, {-5, "0:00"}})
		EXPECT_EQ(std::string(buf, hms(buf, c.ms)), c.shown) << c.ms;
}

}  // namespace
