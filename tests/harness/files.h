// files.h: files for the tests: a directory of their own, and what is in a
// file, now or soon.
#pragma once

#include <string>
#include <vector>

#include "proc.h"

namespace t {

// A fresh directory, removed with all it holds at the end of the scope.
struct tmpdir {
	std::string path;
	tmpdir();
	~tmpdir();
	tmpdir(const tmpdir &) = delete;
	tmpdir &operator=(const tmpdir &) = delete;
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// open(2) with close-on-exec; a failure fails the test.
int open_fd(const std::string &path, int flags);

bool exists(const std::string &path);
bytes slurp(const std::string &path);
void spew(const std::string &path, const bytes &content);
std::vector<std::string> files(const std::string &dir);  // regular files below dir, sorted

// Wait until path holds want, or timeout seconds.
bool holds(const std::string &path, const bytes &want, int timeout = 10);

// Wait until path holds the first n bytes of want at least (and nothing but
// a start of it), or timeout seconds.
bool holds_part(const std::string &path, const bytes &want, std::size_t n, int timeout = 10);

}  // namespace t
