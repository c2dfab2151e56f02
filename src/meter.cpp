// meter.cpp: see meter.h.
#include "meter.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "fmt.h"
#include "io.h"

namespace {

std::int64_t start;
std::int64_t next;  // when the next line is due
std::size_t shown;  // length of the line now on the terminal
bool to_tty;        // standard error is a terminal
std::size_t echoed; // columns a keyboard signal's echo took after it

}  // namespace

std::int64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::int64_t wall_ms()
{
	timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The date of a day counted from 1970-01-01, by the days-from-civil
// arithmetic run backwards: no library call, so a signal handler may use it.
char *utc_stamp(char *p, std::int64_t ms)
{
	std::int64_t secs = ms >= 0 ? ms / 1000 : 0, days = secs / 86400, rest = secs % 86400;
	days += 719468;
	std::int64_t era = days / 146097, doe = days - era * 146097;
	std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
	std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
	std::int64_t year = yoe + era * 400 + (month <= 2);
	auto put = [&](std::int64_t v, int width, char after) {
		for (int i = width - 1; i >= 0; i--, v /= 10)
			p[i] = static_cast<char>('0' + v % 10);
		p += width;
		if (after)
			*p++ = after;
	};
	put(year, 4, '-');
	put(month, 2, '-');
	put(day, 2, 'T');
	put(rest / 3600, 2, ':');
	put(rest / 60 % 60, 2, ':');
	put(rest % 60, 2, '.');
	put(ms >= 0 ? ms % 1000 : 0, 3, 'Z');
	return p;
}

int ms_until(std::int64_t when)
{
	if (when == never)
		return -1;
	std::int64_t left = when - now_ms();
	return left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void meter_start()
{
	start = now_ms();
	next = start + 1000;
	to_tty = isatty(2);
}

std::int64_t meter_elapsed(std::int64_t now)
{
	return now - start;
}

std::int64_t meter_due()
{
	return next;
}

// On a terminal the line goes over the last one: back to the start of the
// line, and spaces over whatever of a longer one would show.
bool meter_show(const char *line, std::size_t n, bool last, bool (*stop)())
{
	next = now_ms() + 1000;
	char buf[512];
	std::size_t k = 0;
	if (n > sizeof buf - 2)
		n = sizeof buf - 2;
	if (to_tty)
		buf[k++] = '\r';
	std::memcpy(buf + k, line, n);
	k += n;
	for (std::size_t pad = to_tty ? shown + echoed : 0; pad > n && k < sizeof buf - 1; pad--)
		buf[k++] = ' ';
	if (last || !to_tty)
		buf[k++] = '\n';
	shown = last || !to_tty ? 0 : n;
	echoed = 0;
	return put_all(2, buf, k, stop) == k;
}

void meter_echoed()
{
	if (isatty(2))
		echoed = 2;
}

void meter_clear(bool (*stop)())
{
	std::size_t n = (to_tty ? shown : 0) + echoed;
	if (!n)
		return;
	char buf[512];
	std::size_t k = 0;
	buf[k++] = '\r';
	for (; k <= n && k < sizeof buf - 1; k++)
		buf[k] = ' ';
	buf[k++] = '\r';
	shown = echoed = 0;
	put_all(2, buf, k, stop);
}

char *amount(char *p, std::uint64_t n)
{
	if (n < 1000)
		return text(dec(p, n), " B");
	const char *unit = " kB";
	std::uint64_t tenths = n / 100;  // of a kB
	for (const char *next : {" MB", " GB", " TB"}) {
		if (tenths < 10000)
			break;
		unit = next;
		tenths /= 1000;
	}
	p = dec(p, tenths / 10);
	*p++ = '.';
	p = dec(p, tenths % 10);
	for (; *unit; unit++)
		*p++ = *unit;
	return p;
}

char *rate(char *p, std::uint64_t n, std::int64_t ms)
{
	std::uint64_t per = ms > 0 ? n * 1000 / static_cast<std::uint64_t>(ms) : 0;  // bytes a second
	return text(amount(p, per), "/s");
}

char *hms(char *p, std::int64_t ms)
{
	std::uint64_t s = ms > 0 ? static_cast<std::uint64_t>(ms) / 1000 : 0;
	auto two = [](char *q, std::uint64_t v) {
		*q++ = static_cast<char>('0' + v / 10);
		*q++ = static_cast<char>('0' + v % 10);
		return q;
	};
	if (s >= 3600) {
		p = dec(p, s / 3600);
		*p++ = ':';
		p = two(p, s / 60 % 60);
	} else {
		p = dec(p, s / 60);
	}
	*p++ = ':';
	return two(p, s % 60);
}
