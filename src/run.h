// run.h: the run: the input and the output set up, then the one loop that
// owns the order of things: take the signals, see to what is due, read,
// frame, act. It returns however the run ends; finish does the rest.
#ifndef FRAMECAP_RUN_H
#define FRAMECAP_RUN_H

// Returns false if the run was refused before the capture began (said; the
// status says why).
bool run();

#endif
