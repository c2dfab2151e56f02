// actions.h: what the capture does with each framed packet: count it, log
// it, write its payload, check its sequence. None of it waits: what it
// leaves for the run to see to comes back as bits.
#ifndef FRAMECAP_ACTIONS_H
#define FRAMECAP_ACTIONS_H

enum : unsigned {
	act_wait = 1,  // nothing was done: the output must be made ready for the packet (out_ready), then act again
	act_full = 2,  // the output buffer is full: written out before the next packet
	act_told = 4,  // a file ended: its verdict is said after its log lines
	act_done = 8,  // --once has its file: the run is over
};

// Act on the packet in pk.
unsigned act();

// Frame the packets the block holds and act on each, until the block is
// used up (0) or a packet leaves something to see to (its bits).
unsigned act_block();

#endif
