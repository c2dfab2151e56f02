// due.cpp: see due.h.
#include "due.h"

#include <algorithm>

#include "cli.h"
#include "line.h"
#include "log.h"
#include "meter.h"
#include "packet.h"

namespace {

bool clocked;        // the clock is looked at
std::int64_t heard;  // when bytes last came, or the clock started

}  // namespace

void clock_start()
{
	clocked = opt.idle || opt.progress || line_ours();
	if (clocked)
		heard = now_ms();
}

std::int64_t came()
{
	if (clocked)
		heard = now_ms();
	return clocked ? heard : 0;
}

std::int64_t quiet_for(std::int64_t now)
{
	return now - heard;
}

std::int64_t idle_end()
{
	return opt.idle ? heard + opt.idle * std::int64_t{1000} : never;
}

std::int64_t frame_end()
{
	std::int64_t ms = line_frame_ms();
	return mark && ms != never ? heard + ms : never;
}

std::int64_t next_due(std::int64_t now)
{
	std::int64_t t = std::min({idle_end(), line_due(), frame_end()});
	if (opt.progress)
		t = std::min(t, meter_due());
	if (log_behind())
		t = std::min(t, now + 100);  // a log that fell behind is tried again now and then
	return t;
}
