// procfs.h: what /proc says of a process under test: whether a signal is
// still pending, which system call it sleeps in; and whether the tests run
// under qemu-user, which answers some of that differently.
#pragma once

#include <initializer_list>
#include <string>
#include <sys/types.h>

namespace t {

// Wait until sig, sent to the process, is no longer pending: it was
// handled, or ignored. False after timeout seconds.
bool delivered(pid_t pid, int sig, int timeout = 10);

// Wait until the process sleeps in one of the system calls numbered calls
// (SYS_write, SYS_read...): it waits there for the world. False after
// timeout seconds.
bool blocked_in(pid_t pid, std::initializer_list<long> calls, int timeout = 10);

// The tests and the programs run under qemu-user, built for another
// machine: a few things the emulator cannot do are not tested there.
bool emulated();

// The name of the system call the process sleeps in ("write", "ppoll"...),
// or "" while it runs or sleeps in another.
std::string asleep_in(pid_t pid);

}  // namespace t
