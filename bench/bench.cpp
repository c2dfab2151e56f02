// framecap-bench: how close framecap comes to copying its input.
//
// Each row times framecap against a plain copy of the same stream, in turns
// (A B A B ...), and reports the median of the per-pair time ratios with
// their min and max, and the median it should not pass. The null-control
// row pairs framecap with itself under another name: how far noise alone
// moves a ratio on this machine. Streams are made with framepack under
// <build>/bench and removed at the end.
#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string dir;
constexpr int warmup = 1, pairs = 15;

struct run_result {
	double secs;
	long rss_kib;
};

[[noreturn]] void die(const std::string &what)
{
	std::fprintf(stderr, "framecap-bench: %s\n", what.c_str());
	std::exit(1);
}

// Run a shell command; its wall time and the peak resident size of the
// largest process it waited for.
run_result sh(const std::string &cmd)
{
	auto t0 = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	int st;
	rusage ru;
	if (wait4(pid, &st, 0, &ru) != pid)
		die("wait4");
	auto t1 = std::chrono::steady_clock::now();
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
		die("failed: " + cmd);
	return {std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss};
}

void rm(const std::string &path)
{
	unlink(path.c_str());
}

// A file of n random bytes, packed into a stream with -s size; plain, with
// no name, size or digest, unless meta.
std::string make_stream(const std::string &name, std::size_t n, int size, bool meta = false)
{
	std::string stream = dir + "/" + name + ".stream";
	struct stat st;
	if (stat(stream.c_str(), &st) == 0)
		return stream;
	std::string raw = dir + "/" + name + ".raw";
	FILE *f = std::fopen(raw.c_str(), "wb");
	if (!f)
		die("cannot write " + raw);
	std::mt19937_64 g(42);
	std::vector<unsigned long long> buf(1 << 16);
	for (std::size_t done = 0; done < n; done += buf.size() * 8) {
		for (auto &x : buf)
			x = g();
		std::size_t k = std::min(n - done, buf.size() * 8);
		if (std::fwrite(buf.data(), 1, k, f) != k)
			die("cannot write " + raw);
	}
	if (std::fclose(f) != 0)
		die("cannot write " + raw);
	sh(std::string(FRAMEPACK) + (meta ? "" : " --plain") + " -s " + std::to_string(size) + " " + raw + " > " + stream);
	rm(raw);
	return stream;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	std::size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct row {
	std::vector<double> ratio, a, b;
};

// framecap (a) against a copy (b); every run writes fresh files, and the
// old ones are removed outside the timed part.
row versus(const std::string &a, const std::string &b)
{
	row r;
	for (int i = 0; i < warmup + pairs; i++) {
		rm(dir + "/out");
		rm(dir + "/log");
		run_result ra = sh(a);
		rm(dir + "/copy");
		rm(dir + "/copy.log");
		run_result rb = sh(b);
		if (i < warmup)
			continue;
		r.a.push_back(ra.secs);
		r.b.push_back(rb.secs);
		r.ratio.push_back(ra.secs / rb.secs);
	}
	for (const char *f : {"/out", "/log", "/copy", "/copy.log"})
		rm(dir + f);
	return r;
}

// A row, and the median ratio it should not pass (0: none).
void print(const char *what, const char *against, const row &r, double target = 0)
{
	char goal[16] = "";
	if (target > 0)
		std::snprintf(goal, sizeof goal, "<= %.2f", target);
	std::printf("%-34s %-22s %8.3f s %8.3f s %7.2f %7.2f %7.2f  %s\n", what, against, median(r.a), median(r.b),
		median(r.ratio), *std::min_element(r.ratio.begin(), r.ratio.end()),
		*std::max_element(r.ratio.begin(), r.ratio.end()), goal);
}

off_t size_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Instructions framecap runs for cmd reading stream, as callgrind counts
// them: the same for the same binary and input, however busy the machine.
double instructions(const std::string &cmd, const std::string &stream)
{
	std::string out = dir + "/callgrind.out";
	sh("valgrind --tool=callgrind --callgrind-out-file=" + out + " " + cmd + " < " + stream +
		" > /dev/null 2> " + dir + "/callgrind.log");
	FILE *f = std::fopen((dir + "/callgrind.log").c_str(), "r");
	double ir = -1;
	char line[512];
	while (f && std::fgets(line, sizeof line, f)) {
		std::string l = line;
		std::size_t at = l.find("Collected : ");
		if (at != std::string::npos)
			ir = std::stod(l.substr(at + 12));
	}
	if (f)
		std::fclose(f);
	rm(out);
	rm(dir + "/callgrind.log");
	if (ir < 0)
		die("no count from callgrind");
	return ir;
}

// Instructions per packet, start-up taken out: the difference between a
// stream of n packets of size bytes and one of twice as many, by packet.
void per_packet(const char *what, const std::string &cmd, int size, std::size_t n, double target)
{
	std::string a = make_stream("cg-" + std::to_string(size) + "-a", n * static_cast<std::size_t>(size), size);
	std::string b = make_stream("cg-" + std::to_string(size) + "-b", 2 * n * static_cast<std::size_t>(size), size);
	double per = (instructions(cmd, b) - instructions(cmd, a)) / static_cast<double>(n);
	std::printf("%-34s %10.1f instructions a packet  <= %.0f\n", what, per, target);
	rm(a);
	rm(b);
}

}  // namespace

int main(int argc, char **argv)
{
	// In memory when the machine has room there: a disk's writeback would
	// time the disk, not framecap, and differently from run to run.
	struct statvfs vfs;
	bool shm = statvfs("/dev/shm", &vfs) == 0 && vfs.f_bavail * vfs.f_frsize > (std::uint64_t{3} << 30);
	dir = shm ? "/dev/shm/framecap-bench." + std::to_string(getpid())
		  : std::string(argc > 1 ? argv[1] : "build") + "/bench";
	mkdir(dir.c_str(), 0777);
	const std::string cap = std::string(FRAMECAP) + " -p " + dir + " out";
	const std::string logged = std::string(FRAMECAP) + " -v -p " + dir + " out";
	const std::string json = std::string(FRAMECAP) + " -v --json -p " + dir + " out";
	const std::string dd = "dd bs=128K status=none of=" + dir + "/copy";
	const std::string twin = dir + "/framecap-twin";
	sh(std::string("cp ") + FRAMECAP + " " + twin);

	std::printf("making streams under %s ...\n", dir.c_str());
	std::string s767 = make_stream("512M-767", std::size_t(512) << 20, 767);
	std::string s16 = make_stream("64M-16", std::size_t(64) << 20, 16);
	std::string small = make_stream("16M-767", std::size_t(16) << 20, 767);
	std::string meta = make_stream("512M-767-meta", std::size_t(512) << 20, 767, true);

	std::printf("\n%d pairs after %d warm-up; ratio = framecap time / copy time\n\n", pairs, warmup);
	std::printf("%-34s %-22s %10s %10s %7s %7s %7s  %s\n", "framecap", "copy", "framecap", "copy", "median",
		"min", "max", "target");
	row file767 = versus(cap + " < " + s767, dd + " if=" + s767);
	print("512 MiB, 767-byte packets, file", "dd bs=128K", file767, 1.3);
	print("", "cat (copy_file_range)", versus(cap + " < " + s767, "cat " + s767 + " > " + dir + "/copy"));
	print("64 MiB, 16-byte packets, file", "dd bs=128K", versus(cap + " < " + s16, dd + " if=" + s16), 1.1);
	print("  the same with -v, log to a file", "dd bs=128K",
		versus(logged + " < " + s16 + " > " + dir + "/log", dd + " if=" + s16), 2);
	// JSON lines are four times the text's bytes: to a file, the writes
	// alone set the ratio; to /dev/null it is what making them costs.
	const std::string logged_copy = std::string(FRAMECAP) + " -v -p " + dir + " copy";
	print("  -v --json, log to /dev/null", "-v, log to /dev/null",
		versus(json + " < " + s16 + " > /dev/null", logged_copy + " < " + s16 + " > /dev/null"), 2);
	print("  -v --json, log to a file", "-v, log to a file",
		versus(json + " < " + s16 + " > " + dir + "/log", logged_copy + " < " + s16 + " > " + dir + "/copy.log"));
	print("512 MiB, 767-byte packets, pipe", "cat | dd bs=128K",
		versus("cat " + s767 + " | " + cap, "cat " + s767 + " | " + dd), 1);
	// A file checked by its digest as it comes: the hash itself is the
	// floor, beside which the capture runs in a thread of its own.
	print("512 MiB, 767-byte packets, verified", "openssl dgst -sha256",
		versus(std::string(FRAMECAP) + " --once -p " + dir + " out < " + meta,
			"openssl dgst -sha256 < " + meta + " > " + dir + "/copy"),
		1.3);
	// The same program under two names, paired like the rows above: how
	// far from 1.00 noise alone takes a ratio.
	print("null control: framecap", "framecap, other name",
		versus(cap + " < " + s16, twin + " -p " + dir + " copy < " + s16));
	// What reading in blocks of 10,000 bytes costs before anything is done
	// with them: no filter that reads so can beat this.
	print("floor: 10,000-byte reads alone", "dd bs=128K",
		versus("dd bs=10000 status=none of=/dev/null if=" + s767, dd + " if=" + s767));

	std::printf("\nthroughput, 767-byte packets from a file: %.0f MB/s of stream\n",
		static_cast<double>(size_of(s767)) / median(file767.a) / 1e6);
	for (const std::string &s : {small, s767}) {
		long rss = 0;
		for (int i = 0; i < 3; i++) {
			rm(dir + "/out");
			rss = std::max(rss, sh("exec " + cap + " < " + s).rss_kib);
		}
		std::printf("peak resident memory, %4lld MiB stream: %ld KiB\n",
			static_cast<long long>(size_of(s) >> 20), rss);
	}

	for (const std::string &s : {s767, s16, small, meta, twin})
		rm(s);

	if (std::system("command -v valgrind > /dev/null") == 0) {
		std::printf("\ncallgrind, start-up taken out:\n");
		per_packet("16-byte packets", cap, 16, 200000, 15);
		per_packet("16-byte packets, -v", logged, 16, 200000, 30);
		per_packet("16-byte packets, -v --json", json, 16, 200000, 110);
		per_packet("767-byte packets", cap, 767, 20000, 165);
	} else {
		std::printf("\nno valgrind: no instruction counts\n");
	}
	rm(dir + "/out");
	if (shm)
		rmdir(dir.c_str());
	return 0;
}
