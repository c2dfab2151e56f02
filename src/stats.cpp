// stats.cpp: see stats.h.
#include "stats.h"

#include <cstring>

#include "fmt.h"
#include "meter.h"

counts tally;

// A rate's name is a few digits: at most 15 of them are room enough.
constexpr std::size_t rate_most = 15;

std::size_t summary(char *buf, const figures &f)
{
	char *p = text(buf, "framecap: ");
	p = text(dec(p, f.seen.packets), " packets, ");
	p = text(dec(p, f.seen.datas), " DATA, ");
	p = text(dec(p, f.written), " bytes written, ");
	p = text(dec(p, f.seen.broken), " out of sequence, ");
	p = text(dec(p, f.skipped), " bytes skipped, ");
	p = f.seen.trailer ? text(p, "TRAILER seen") : text(p, "no TRAILER");
	if (f.files_verified)
		p = text(dec(text(p, ", "), f.files_verified), " verified");
	if (f.seen.reconnects)
		p = f.seen.reconnects == 1 ? text(p, ", 1 reconnect")
					   : text(dec(text(p, ", "), f.seen.reconnects), " reconnects");
	if (f.trying)
		p = text(text(p, ", hunting, trying "), f.trying, rate_most);
	*p++ = '\n';
	return static_cast<std::size_t>(p - buf);
}

// "framecap: 1.06 MB written, 1392 packets, 3 out of sequence, 11.5 kB/s,
// 1:35": the out of sequence only when there are any, the rate of input
// or "quiet 0:12", and short enough for a terminal of 80 columns. A file
// whose size its sender gave shows the share of it written and the time
// left at this rate.
std::size_t progress_line(char *buf, const status_figures &s)
{
	char *p = text(buf, "framecap: ");
	if (s.file && s.file_len < 40) {
		std::memcpy(p, s.file, s.file_len);
		p = text(p + s.file_len, ": ");
	}
	p = text(amount(p, s.written), " written");
	bool share = s.sized && s.size > 0 && s.bytes <= s.size;
	if (share)
		p = text(dec(text(p, " ("), s.bytes * 100 / s.size), "%)");
	p = text(p, ", ");
	p = text(dec(p, s.packets), " packets, ");
	if (s.broken)
		p = text(dec(p, s.broken), " out of sequence, ");
	if (s.trying)
		p = text(text(p, "hunting, trying "), s.trying, rate_most);
	else
		p = s.away ? hms(text(p, "line away, quiet "), s.quiet)
			: s.quiet ? hms(text(p, "quiet "), s.quiet)
				  : rate(p, s.n, s.span);
	p = text(p, ", ");
	p = hms(p, s.ms);
	if (share && !s.quiet && s.n > 0 && s.span > 0)
		p = text(hms(text(p, ", "), static_cast<std::int64_t>((s.size - s.bytes) * static_cast<std::uint64_t>(s.span) / s.n)),
			" left");
	return static_cast<std::size_t>(p - buf);
}
