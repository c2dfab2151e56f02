// stats.cpp: see stats.h.
#include "stats.h"

#include <cstring>

#include "cli.h"
#include "fmt.h"
#include "input.h"
#include "meter.h"
#include "out.h"
#include "packet.h"

counts tally;
unsigned reconnects;

// Bytes read = 5 x packets + their payloads + bytes skipped. A frame under
// way is counted once it is either a packet or dropped; at the end, one cut
// off is skipped.
std::size_t summary(char *buf, bool final)
{
	std::uint64_t upto = !final && mark ? mark - 1 : rd_pos();
	std::uint64_t skipped = upto - pk_lenoff * tally.packets - tally.payload;
	char *p = text(buf, "framecap: ");
	p = text(dec(p, tally.packets), " packets, ");
	p = text(dec(p, tally.datas), " DATA, ");
	p = text(dec(p, written), " bytes written, ");
	p = text(dec(p, tally.broken), " out of sequence, ");
	p = text(dec(p, skipped), " bytes skipped, ");
	p = tally.trailer ? text(p, "TRAILER seen") : text(p, "no TRAILER");
	if (verified)
		p = text(dec(text(p, ", "), verified), " verified");
	if (reconnects)
		p = reconnects == 1 ? text(p, ", 1 reconnect") : text(dec(text(p, ", "), reconnects), " reconnects");
	*p++ = '\n';
	return static_cast<std::size_t>(p - buf);
}

// "framecap: 1.06 MB written, 1392 packets, 3 out of sequence, 11.5 kB/s,
// 1:35": the out of sequence only when there are any, the rate of input
// or "quiet 0:12", and short enough for a terminal of 80 columns. Under
// --each the file comes first; a file whose size its sender gave shows the
// share of it written and the time left at this rate.
std::size_t progress_line(char *buf, std::int64_t ms, std::uint64_t n, std::int64_t span, std::int64_t quiet,
	bool away)
{
	char *p = text(buf, "framecap: ");
	std::size_t slash = cur.path.rfind('/') + 1;  // 0 when there is none
	if (each && cur.begun && cur.path.size() - slash < 40) {
		std::memcpy(p, cur.path.data() + slash, cur.path.size() - slash);
		p = text(p + cur.path.size() - slash, ": ");
	}
	p = text(amount(p, written), " written");
	bool share = cur.begun && cur.sized && cur.size > 0 && cur.bytes <= cur.size;
	if (share)
		p = text(dec(text(p, " ("), cur.bytes * 100 / cur.size), "%)");
	p = text(p, ", ");
	p = text(dec(p, tally.packets), " packets, ");
	if (tally.broken)
		p = text(dec(p, tally.broken), " out of sequence, ");
	p = away ? hms(text(p, "line away, quiet "), quiet) : quiet ? hms(text(p, "quiet "), quiet) : rate(p, n, span);
	p = text(p, ", ");
	p = hms(p, ms);
	if (share && !quiet && n > 0 && span > 0)
		p = text(hms(text(p, ", "), static_cast<std::int64_t>((cur.size - cur.bytes) * static_cast<std::uint64_t>(span) / n)), " left");
	return static_cast<std::size_t>(p - buf);
}
