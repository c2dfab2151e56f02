// report.cpp: see report.h.
#include "report.h"

#include "cli.h"
#include "events.h"
#include "input.h"
#include "line.h"
#include "meter.h"
#include "out.h"
#include "packet.h"
#include "say.h"
#include "sig.h"
#include "stats.h"

namespace {

// The input read as of the last few status lines: the rate shown is that of
// the last few seconds, not the average since the start.
constexpr unsigned samples = 6;
struct sample {
	std::int64_t at;
	std::uint64_t got;
} seen[samples];
unsigned lines_shown;

}  // namespace

// Bytes read = 5 x packets + their payloads + bytes skipped.
namespace {

figures report_figures(bool final)
{
	figures f;
	f.seen = tally;
	f.written = out_written();
	std::uint64_t upto = !final && mark ? mark - 1 : rd_pos();
	f.skipped = upto - pk_lenoff * tally.packets - tally.payload;
	f.files_verified = out_files_verified();
	f.trying = final ? nullptr : line_trying();
	return f;
}

}  // namespace

std::size_t report_line(char *buf, bool final)
{
	return summary(buf, report_figures(final));
}

void report_event(bool final)
{
	event_summary(report_figures(final));
}

// Only an ending signal breaks it off: it ends the run, and with it comes
// the last one.
bool report_summary(bool final)
{
	if (ending())
		return false;
	char s[256];
	std::size_t n = report_line(s, final);
	if (!tell(s, n, ending) && !ending())
		status = 1;
	return true;
}

// A line quiet for two seconds or more says for how long instead of a rate.
bool progress_show(std::int64_t now, std::int64_t quiet, bool away, bool last)
{
	bool (*stop)() = last ? ending : signal_pending;
	if (stop())
		return false;
	seen[lines_shown++ % samples] = {now, got};
	sample from = {now - meter_elapsed(now), 0};  // the start, until the window is full
	if (lines_shown > samples)
		from = seen[lines_shown % samples];
	const file &f = out_file();
	status_figures s{};
	s.ms = meter_elapsed(now);
	s.n = got - from.got;
	s.span = now - from.at;
	s.quiet = quiet >= 2000 || away ? quiet : 0;
	s.away = away;
	s.written = out_written();
	s.packets = tally.packets;
	s.broken = tally.broken;
	if (opt.each && f.begun) {
		std::size_t slash = f.path.rfind('/') + 1;  // 0 when there is none
		s.file = f.path.c_str() + slash;
		s.file_len = f.path.size() - slash;
	}
	s.sized = f.begun && f.sized;
	s.size = f.size;
	s.bytes = f.bytes;
	s.trying = line_trying();
	char buf[256];
	std::size_t n = progress_line(buf, s);
	if (!meter_show(buf, n, last, stop) && !stop())
		status = 1;
	return true;
}
