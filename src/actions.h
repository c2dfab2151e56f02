// actions.h: what the capture does with each framed packet, and the log.
#ifndef FRAMECAP_ACTIONS_H
#define FRAMECAP_ACTIONS_H

void act();        // on the packet in pk
void log_write();  // the log gathered so far to standard output

// Provided by the run: --once has its file, and the run ends here.
[[noreturn]] void once_done();

// Provided by the run: log lines are about to go out, and whatever else
// shares their terminal must make way.
void before_log();

#endif
