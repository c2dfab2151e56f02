// report.h: the run's figures, said as it goes and at its end: the summary
// on standard error (--stats, SIGUSR1) and the --progress status line.
#ifndef FRAMECAP_REPORT_H
#define FRAMECAP_REPORT_H

#include <cstddef>
#include <cstdint>

// The summary as of now, in buf (room for 256 bytes); its length. Mid-run,
// a frame under way is not counted as skipped; final, one cut off is. Safe
// in the signal handler once the save has begun: nothing then changes but
// the bytes written, which are read in one load.
std::size_t report_line(char *buf, bool final);

// The summary on standard error. False when an ending signal stands in its
// way (the save writes it); a failure to write it is status 1.
bool report_summary(bool final);

// --json: the summary as an event of the log.
void report_event(bool final);

// The --progress line as of now: the input quiet for quiet milliseconds,
// the line away; the last ends it for good. False when a signal stands in
// its way; a failure to write it is status 1.
bool progress_show(std::int64_t now, std::int64_t quiet, bool away, bool last);

#endif
