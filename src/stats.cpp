// stats.cpp: what the run has seen: the figures of --stats and SIGUSR1, and
// whether the file is whole.
#include "packet.h"

#include "fmt.h"
#include "io.h"
#include "meter.h"

counts tally;

bool complete()
{
	return tally.trailer && tally.broken_before == 0;
}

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
	p = text(dec(p, tally.written), " bytes written, ");
	p = text(dec(p, tally.broken), " out of sequence, ");
	p = text(dec(p, skipped), " bytes skipped, ");
	p = tally.trailer ? text(p, "TRAILER seen\n") : text(p, "no TRAILER\n");
	return static_cast<std::size_t>(p - buf);
}

void report(bool final)
{
	char s[256];
	std::size_t n = summary(s, final);
	// Only an ending signal breaks off a report: it ends the run, and with
	// it comes the last report. A report that cannot be written is an
	// error like any other, though there is nowhere left to say so.
	if (put_all(2, s, n, ending) < n) {
		if (ending())
			take_signals();
		status = 1;
	}
}

// "framecap: 1065000 bytes written, 1392 packets, 3 out of sequence,
// 11.5 kB/s, 1:35": the out of sequence only when there are any, and the
// rate of input.
std::size_t progress_line(char *buf, std::int64_t ms)
{
	char *p = text(buf, "framecap: ");
	p = text(dec(p, tally.written), " bytes written, ");
	p = text(dec(p, tally.packets), " packets, ");
	if (tally.broken)
		p = text(dec(p, tally.broken), " out of sequence, ");
	p = text(rate(p, got, ms), ", ");
	p = clock(p, ms);
	return static_cast<std::size_t>(p - buf);
}
