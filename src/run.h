// run.h: how a run goes and ends: the signals, the time (the limit, --idle,
// --progress) and the way out. It provides the hooks that the lower files
// declare: rd_fill (input), take_signals (sig), once_done and before_log
// (actions).
#ifndef FRAMECAP_RUN_H
#define FRAMECAP_RUN_H

void start_run();  // catch the signals, arm the time limit
void start_line(); // set the line up for the run; the clock of --idle starts

[[noreturn]] void quit();           // close up and exit with the status
[[noreturn]] void end_by_signal();  // save the capture, then die of the signal

#endif
