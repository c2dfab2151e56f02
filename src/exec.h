// exec.h: --exec: a command run for each file that lands whole, by /bin/sh,
// one at a time and in the order the files landed, while the capture goes
// on. The run hears of a command's end by SIGCHLD (child, in sig.h).
#ifndef FRAMECAP_EXEC_H
#define FRAMECAP_EXEC_H

#include <cstdint>
#include <string>

// A whole file has its name (path): its command is run, now or when the
// ones before it have ended, with the sender's name (or ""), its size and
// the SHA-256 of what was written in its environment.
void exec_file(const std::string &path, const std::string &name, std::uint64_t size, const std::string &sha);

// Commands that ended are said if they failed (status 1), and the next one
// begins.
void exec_reap();

// A command runs, or waits its turn.
bool exec_busy();

// The run ends before they all have: the one running is left to finish,
// those waiting are not run, and each is said.
void exec_leave();

#endif
