// actions.h: what the capture does with each framed packet, and the log.
#ifndef FRAMECAP_ACTIONS_H
#define FRAMECAP_ACTIONS_H

void act();        // on the packet in pk
void log_write();  // the log gathered so far to standard output, all of it

// The input is a line that must be read on whatever the log's reader does:
// the log may fall behind, within a bounded buffer, and lines past that are
// dropped and counted, which is said once the log has caught up.
void log_lag();
void log_push();    // the log so far, or, falling behind, what goes without waiting
bool log_behind();  // log lines wait for the reader

// Provided by the run: --once has its file, and the run ends here.
[[noreturn]] void once_done();

// Provided by the run: log lines are about to go out, and whatever else
// shares their terminal must make way.
void before_log();

#endif
