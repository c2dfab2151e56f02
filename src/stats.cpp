// stats.cpp: see stats.h.
#include "stats.h"

#include "fmt.h"
#include "input.h"
#include "meter.h"
#include "out.h"
#include "packet.h"

counts tally;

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
		p = text(text(dec(text(p, ", "), verified), " verified"), "\n");
	else
		*p++ = '\n';
	return static_cast<std::size_t>(p - buf);
}

// "framecap: 1.06 MB written, 1392 packets, 3 out of sequence, 11.5 kB/s,
// 1:35": the out of sequence only when there are any, the rate of input
// or "quiet 0:12", and short enough for a terminal of 80 columns.
std::size_t progress_line(char *buf, std::int64_t ms, std::uint64_t n, std::int64_t span, std::int64_t quiet)
{
	char *p = text(buf, "framecap: ");
	p = text(amount(p, written), " written, ");
	p = text(dec(p, tally.packets), " packets, ");
	if (tally.broken)
		p = text(dec(p, tally.broken), " out of sequence, ");
	p = quiet ? hms(text(p, "quiet "), quiet) : rate(p, n, span);
	p = text(p, ", ");
	p = hms(p, ms);
	return static_cast<std::size_t>(p - buf);
}
