// The summary and the status line, put together from the figures alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stats.h"

namespace {

std::string summary_of(const figures &f)
{
	char buf[256];
	return std::string(buf, summary(buf, f));
}

TEST(lines, summary)
{
	figures f{};
	EXPECT_EQ(summary_of(f),
		"framecap: 0 packets, 0 DATA, 0 bytes written, 0 out of sequence, 0 bytes skipped, no TRAILER\n");
	f.seen = {1392, 1389, 0, 3, true, 1};
	f.written = 1065000;
	f.skipped = 14;
	f.files_verified = 2;
	EXPECT_EQ(summary_of(f), "framecap: 1392 packets, 1389 DATA, 1065000 bytes written, 3 out of sequence, "
				 "14 bytes skipped, TRAILER seen, 2 verified, 1 reconnect\n");
	f.seen.reconnects = 12;
	f.files_verified = 0;
	f.written = UINT64_MAX;
	EXPECT_EQ(summary_of(f), "framecap: 1392 packets, 1389 DATA, 18446744073709551615 bytes written, "
				 "3 out of sequence, 14 bytes skipped, TRAILER seen, 12 reconnects\n");
	// While the speed is hunted, the rate tried; a name too long is cut.
	f = figures{};
	f.trying = "57600";
	EXPECT_EQ(summary_of(f), "framecap: 0 packets, 0 DATA, 0 bytes written, 0 out of sequence, 0 bytes skipped, "
				 "no TRAILER, hunting, trying 57600\n");
	f.trying = "12345678901234567890";
	EXPECT_EQ(summary_of(f), "framecap: 0 packets, 0 DATA, 0 bytes written, 0 out of sequence, 0 bytes skipped, "
				 "no TRAILER, hunting, trying 123456789012345\n");
}

std::string progress_of(const status_figures &s)
{
	char buf[256];
	return std::string(buf, progress_line(buf, s));
}

TEST(lines, progress)
{
	status_figures s{};
	s.ms = 95000;
	s.n = 23000;
	s.span = 2000;
	s.written = 1065000;
	s.packets = 1392;
	EXPECT_EQ(progress_of(s), "framecap: 1.0 MB written, 1392 packets, 11.5 kB/s, 1:35");
	s.broken = 3;
	EXPECT_EQ(progress_of(s), "framecap: 1.0 MB written, 1392 packets, 3 out of sequence, 11.5 kB/s, 1:35");
	s.broken = 0;
	s.quiet = 12000;
	EXPECT_EQ(progress_of(s), "framecap: 1.0 MB written, 1392 packets, quiet 0:12, 1:35");
	s.away = true;
	EXPECT_EQ(progress_of(s), "framecap: 1.0 MB written, 1392 packets, line away, quiet 0:12, 1:35");
	s.away = false;
	s.trying = "57600";  // the hunt says what it tries, quiet or not
	EXPECT_EQ(progress_of(s), "framecap: 1.0 MB written, 1392 packets, hunting, trying 57600, 1:35");
}

// A file whose size is known: the share written, and the time left at the
// rate of the last span, to the second.
TEST(lines, progress_of_a_file_of_known_size)
{
	status_figures s{};
	s.ms = 20000;
	s.n = 10000;
	s.span = 4000;
	s.written = 30000;
	s.packets = 40;
	s.file = "dir/fw.bin.2" + 4;
	s.file_len = std::strlen(s.file);
	s.sized = true;
	s.size = 100000;
	s.bytes = 25000;
	// 75000 bytes at 10000 in 4 seconds: 30 seconds.
	EXPECT_EQ(progress_of(s), "framecap: fw.bin.2: 30.0 kB written (25%), 40 packets, 2.5 kB/s, 0:20, 0:30 left");
	s.quiet = 3000;
	EXPECT_EQ(progress_of(s), "framecap: fw.bin.2: 30.0 kB written (25%), 40 packets, quiet 0:03, 0:20");
	s.quiet = 0;
	s.bytes = 100001;  // more than it should be: no share
	EXPECT_EQ(progress_of(s), "framecap: fw.bin.2: 30.0 kB written, 40 packets, 2.5 kB/s, 0:20");
	std::string long_name(40, 'n');
	s.file = long_name.c_str();
	s.file_len = long_name.size();
	EXPECT_EQ(progress_of(s), "framecap: 30.0 kB written, 40 packets, 2.5 kB/s, 0:20") << "too long to show";
}

}  // namespace
