// util.h: what the harness's own files share: the clock of their waits,
// and a failure of the harness itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "proc.h"

namespace t::detail {

using clk = std::chrono::steady_clock;

// The harness itself failed: an exception, with errno's text.
[[noreturn]] void die(const std::string &what);

// Milliseconds left until end, 0 once it has passed.
int ms_left(clk::time_point end);

// Start args in dir with in_fd, out_fd and err_fd, when not -1, as its
// standard streams, and pipes for the rest. With tty, it runs in a session
// of its own with that terminal as its controlling terminal, on descriptor
// tty_fd.
proc spawn(const std::vector<std::string> &args, const std::string &dir, int in_fd, int out_fd, int err_fd,
	const std::string *tty = nullptr, int tty_fd = -1);

}  // namespace t::detail
