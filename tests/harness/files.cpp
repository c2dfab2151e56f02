// files.cpp: see files.h.
#include "files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>

#include "util.h"

namespace t {

using namespace detail;

tmpdir::tmpdir()
{
	const char *base = std::getenv("TMPDIR");
	std::string tpl = std::string(base && *base ? base : "/tmp") + "/framecap-test.XXXXXX";
	if (!mkdtemp(tpl.data()))
		die("mkdtemp");
	path = tpl;
}

tmpdir::~tmpdir()
{
	nftw(
		path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
		FTW_DEPTH | FTW_PHYS);
}

int open_fd(const std::string &path, int flags)
{
	int fd = open(path.c_str(), flags | O_CLOEXEC);
	if (fd < 0)
		ADD_FAILURE() << path << ": " << std::strerror(errno);
	return fd;
}

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

bytes slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

void spew(const std::string &path, const bytes &content)
{
	std::ofstream f(path, std::ios::binary);
	f << content;
	if (!f.flush())
		throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> files(const std::string &dir)
{
	static std::vector<std::string> *found;
	static std::size_t skip;
	std::vector<std::string> v;
	found = &v;
	skip = dir.size() + 1;
	nftw(
		dir.c_str(),
		[](const char *p, const struct stat *, int type, FTW *) {
			if (type == FTW_F)
				found->push_back(std::string(p).substr(skip));
			return 0;
		},
		16, FTW_PHYS);
	std::sort(v.begin(), v.end());
	return v;
}

bool holds(const std::string &path, const bytes &want, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	do {
		if (slurp(path) == want)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	} while (ms_left(end) > 0);
	return false;
}

bool holds_part(const std::string &path, const bytes &want, std::size_t n, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	do {
		bytes got = slurp(path);
		if (got.size() >= n && got.size() <= want.size() && want.compare(0, got.size(), got) == 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	} while (ms_left(end) > 0);
	return false;
}

}  // namespace t
