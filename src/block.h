// block.h: how many bytes framecap asks for in one read of its input. The
// tests place frames across the edges of these reads.
#ifndef FRAMECAP_BLOCK_H
#define FRAMECAP_BLOCK_H

constexpr int blk = 10000;

#endif
