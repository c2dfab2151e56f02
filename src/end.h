// end.h: how a run ends. The time limit, a hang-up and the usual requests
// to stop end it only once the capture is saved, and then by the signal
// itself, as it would have ended without us.
#ifndef FRAMECAP_END_H
#define FRAMECAP_END_H

// Catch the signals and arm the time limit, before anything that may wait.
void end_start();

// The one end of every run: the capture saved (the file written and
// closed, the log written, the verdicts said), the line put back, the
// last status line and the summary. began: the capture was under way; a
// run refused before it began says no more than why. Returns the exit
// status, or, after an ending signal, dies of it.
int finish(bool began);

#endif
