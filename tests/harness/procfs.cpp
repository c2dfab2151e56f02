// procfs.cpp: see procfs.h.
#include "procfs.h"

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
#include <sstream>
#include <sys/syscall.h>

#include "files.h"
#include "util.h"

namespace t {

using namespace detail;

namespace {

// The program behind an exe link in /proc is qemu-user's.
bool qemu_exe(const std::string &link)
{
	char exe[256];
	ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
	return n > 0 && std::string(exe, static_cast<std::size_t>(n)).find("qemu") != std::string::npos;
}

}  // namespace

bool emulated()
{
	// qemu answers for /proc/self/exe with its program's name, not for
	// /proc/thread-self/exe.
	static const bool qemu = qemu_exe("/proc/thread-self/exe");
	return qemu;
}

bool delivered(pid_t pid, int sig, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	unsigned long long bit = 1ull << (sig - 1);
	do {
		std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
		unsigned long long pending = 0;
		for (std::string l; std::getline(status, l);)
			if (l.rfind("SigPnd:", 0) == 0 || l.rfind("ShdPnd:", 0) == 0)
				pending |= std::stoull(l.substr(7), nullptr, 16);
		if (!(pending & bit))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	} while (ms_left(end) > 0);
	return false;
}

namespace {

struct call {
	long nr;
	const char *name;
};

// The calls the tests wait in, by this machine's numbers. A 32-bit port
// may poll through ppoll_time64.
const call here[] = {
	{SYS_read, "read"}, {SYS_write, "write"}, {SYS_openat, "openat"}, {SYS_ppoll, "ppoll"},
#ifdef SYS_ppoll_time64
	{SYS_ppoll_time64, "ppoll"},
#endif
#ifdef SYS_poll
	{SYS_poll, "poll"},
#endif
};

// A process under qemu-user sleeps in the host's calls, and /proc shows
// the host's numbers. qemu serves poll with ppoll.
const call host_x86_64[] = {{0, "read"}, {1, "write"}, {257, "openat"}, {271, "ppoll"}, {271, "poll"}};
const call host_aarch64[] = {{63, "read"}, {64, "write"}, {56, "openat"}, {73, "ppoll"}, {73, "poll"}};

template <std::size_t n> const char *name_of(const call (&table)[n], long nr)
{
	for (const call &c : table)
		if (c.nr == nr)
			return c.name;
	return "";
}

// The name of the call numbered nr in pid's /proc, as the process made it.
const char *call_name(pid_t pid, long nr)
{
	if (!qemu_exe("/proc/" + std::to_string(pid) + "/exe"))
		return name_of(here, nr);
	static const std::string host = [] {
		std::string a = slurp("/proc/sys/kernel/arch");
		return a.substr(0, a.find('\n'));
	}();
	if (host == "x86_64")
		return name_of(host_x86_64, nr);
	if (host == "aarch64")
		return name_of(host_aarch64, nr);
	ADD_FAILURE() << "under qemu on a " << host << " host, whose system call numbers the tests do not know";
	return "";
}

} // namespace

std::string asleep_in(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	std::size_t paren = stat.rfind(')');
	if (paren == std::string::npos || stat.compare(paren + 1, 3, " S ") != 0)
		return "";
	std::string sys = slurp("/proc/" + std::to_string(pid) + "/syscall");
	if (sys.empty() || !std::isdigit(static_cast<unsigned char>(sys[0])))
		return "";
	return call_name(pid, std::stol(sys));
}

bool blocked_in(pid_t pid, std::initializer_list<long> calls, int timeout)
{
	auto end = clk::now() + std::chrono::seconds(timeout);
	do {
		std::string in = asleep_in(pid);
		bool found = std::any_of(
			calls.begin(), calls.end(), [&](long nr) { return !in.empty() && in == name_of(here, nr); });
		if (found)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	} while (ms_left(end) > 0);
	return false;
}

}  // namespace t
