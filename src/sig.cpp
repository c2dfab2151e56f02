// sig.cpp: see sig.h.
#include "sig.h"

// Set by the handler. ending and signal_pending read them, and once saving is set both report
// false.
volatile std::sig_atomic_t caught;
volatile std::sig_atomic_t saving;
volatile std::sig_atomic_t usr1;
volatile std::sig_atomic_t child;
bool closing;

bool ending()
{
	return caught && !saving;
}

bool signal_pending()
{
	return (usr1 && !closing && !saving) || ending();
}
