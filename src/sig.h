// sig.h: the signals framecap has been sent, as its handler leaves them for
// normal code to act on. Whatever writes or waits looks here first and
// returns when a signal wants handling, so that no signal is left waiting
// behind a stalled reader; the run takes it, and calls again.
#ifndef FRAMECAP_SIG_H
#define FRAMECAP_SIG_H

#include <csignal>

// The first ending signal (the time limit, a hang-up, a request to stop) is
// kept in caught; saving is set once the capture is being saved, and from
// then on nothing breaks a write off; usr1 asks for the figures. Set in the
// handler, looked at in normal code.
extern volatile std::sig_atomic_t caught;
extern volatile std::sig_atomic_t saving;
extern volatile std::sig_atomic_t usr1;

// A child (an --exec command) ended; set in the handler.
extern volatile std::sig_atomic_t child;

// The run is closing, by the end of input, --once or an error: the last
// summary will answer a SIGUSR1 still to come.
extern bool closing;

bool ending();          // an ending signal came, and the save has not begun
bool signal_pending();  // a signal wants handling before we write or wait

#endif
