// framepack: streams that framecap takes back byte for byte, and its errors.
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace t;

namespace {

struct frame {
	int type;
	bytes payload;
	int check;
};

// Read the stream's packets back after its run-in, insisting that nothing
// else is in it but the filler byte at its end.
std::vector<frame> packets(const bytes &s)
{
	std::vector<frame> v;
	EXPECT_EQ(s.substr(0, run_in().size()), run_in()) << "the stream begins with the run-in";
	std::size_t i = run_in().size();
	auto at = [&](std::size_t k) { return static_cast<unsigned char>(s.at(k)); };
	while (s.size() - i > 1) {
		EXPECT_EQ(at(i), 0xF0) << "at " << i;
		std::size_t len = at(i + 2) * 256u + at(i + 3);
		EXPECT_GE(len, 5u);
		frame f{at(i + 1), s.substr(i + 4, len - 5), at(i + 4 + len - 5)};
		v.push_back(f);
		i += 4 + len - 5 + 1;
	}
	EXPECT_EQ(s.substr(i), bytes(1, '\0')) << "the stream ends in one filler byte";
	return v;
}

// The HEADER payload for a file named name (nullptr: none) of size bytes
// (-1: not said).
bytes head_of(const char *name, long long size)
{
	bytes h;
	if (name)
		h += "name=" + std::string(name) + "\n";
	if (size >= 0)
		h += "size=" + std::to_string(size) + "\n";
	return h;
}

// The shape a stream of content in packets of size must have. From a file
// every DATA packet but the last is full; live input may be sent in shorter
// ones, as it comes. The HEADER carries head and the TRAILER the digest of
// content; with no head (--plain), both are empty.
void check_shape(const bytes &stream, const bytes &content, std::size_t size, bool live, const bytes *head)
{
	std::vector<frame> v = packets(stream);
	ASSERT_GE(v.size(), 2u);
	EXPECT_EQ(v.front().type, 0x00);
	EXPECT_EQ(v.front().payload, head ? *head : "");
	EXPECT_EQ(v.back().type, 0x01);
	EXPECT_EQ(v.back().payload, head ? "sha256=" + sha256_of(content) + "\n" : "");
	bytes joined;
	for (std::size_t k = 0; k < v.size(); k++) {
		EXPECT_EQ(v[k].check, static_cast<int>(k % 256)) << "packet " << k;
		if (k == 0 || k == v.size() - 1)
			continue;
		EXPECT_EQ(v[k].type, 0x20);
		std::size_t want = k + 2 < v.size() ? size : content.size() - joined.size();
		if (live) {
			EXPECT_LE(v[k].payload.size(), size) << "packet " << k;
		} else {
			EXPECT_EQ(v[k].payload.size(), want) << "packet " << k;
		}
		EXPECT_GT(v[k].payload.size(), 0u);
		joined += v[k].payload;
	}
	EXPECT_EQ(joined, content);
	if (!live) {
		EXPECT_EQ(v.size() - 2, (content.size() + size - 1) / size);
	}
}

// The same for a stream with metadata: the file's name, if it has one, and
// its size, when it is not live.
void check_shape(const bytes &stream, const bytes &content, std::size_t size, bool live = false,
	const char *name = nullptr)
{
	bytes head = head_of(name, live ? -1 : static_cast<long long>(content.size()));
	check_shape(stream, content, size, live, &head);
}

struct trip {
	std::size_t length;
	std::size_t size;  // 0: the default
	bool from_stdin;
};

void PrintTo(const trip &c, std::ostream *os)
{
	*os << c.length << " bytes, -s " << c.size << (c.from_stdin ? ", standard input" : "");
}

class round_trip : public testing::TestWithParam<trip> {};

TEST_P(round_trip, framecap_takes_back_every_byte)
{
	const trip &c = GetParam();
	tmpdir dir;
	bytes content = random_bytes(c.length, static_cast<unsigned>(c.length + c.size));
	spew(dir / "in", content);

	std::vector<std::string> args = {framepack};
	if (c.size)
		args.insert(args.end(), {"-s", std::to_string(c.size)});
	if (!c.from_stdin)
		args.push_back(dir / "in");
	result pack = run(args, c.from_stdin ? content : "");
	ASSERT_EQ(pack.code, 0) << pack.err;
	EXPECT_EQ(pack.err, "");
	check_shape(pack.out, content, c.size ? c.size : 767, c.from_stdin, c.from_stdin ? nullptr : "in");

	result cap = run({framecap, "-v", "out"}, pack.out, dir.path);
	EXPECT_EQ(cap.code, 0);
	EXPECT_EQ(cap.out.find("OUT OF SEQUENCE"), std::string::npos);
	EXPECT_EQ(slurp(dir / "out"), content);
}

std::vector<trip> trips()
{
	std::vector<trip> v;
	for (std::size_t length : {0, 1, 766, 767, 768, 10000, 1 << 20})
		for (std::size_t size : {0, 1, 16})
			v.push_back({length, size, false});
	for (std::size_t length : {0, 768, 1 << 20})
		v.push_back({length, 0, true});
	v.push_back({10921, 1, false});  // the TRAILER ends framepack's buffer exactly
	return v;
}

INSTANTIATE_TEST_SUITE_P(sizes, round_trip, testing::ValuesIn(trips()));

// --plain: empty HEADER and TRAILER payloads, for receivers that want
// nothing else in them.
TEST(framepack, plain_sends_no_metadata)
{
	tmpdir dir;
	bytes content = random_bytes(2000, 8);
	spew(dir / "in", content);
	result r = run({framepack, "--plain", dir / "in"}, "");
	EXPECT_EQ(r.code, 0);
	check_shape(r.out, content, 767, false, static_cast<const bytes *>(nullptr));
}

// A name with bytes that could break a line or a path goes as %XX.
TEST(framepack, odd_names_are_sent_escaped)
{
	tmpdir dir;
	std::string name = "!a b%c\tz~\x7F\xC3\xA9";  // the printable ones from ! to ~ go as they are
	spew(dir / name, "x");
	result r = run({framepack, dir / name}, "");
	EXPECT_EQ(r.code, 0);
	bytes head = head_of("!a%20b%25c%09z~%7F%C3%A9", 1);
	check_shape(r.out, "x", 767, false, &head);
}

TEST(framepack, dash_is_standard_input)
{
	result r = run({framepack, "-s", "2", "-"}, "abc");
	EXPECT_EQ(r.code, 0);
	check_shape(r.out, "abc", 2, true);
}

// A usage error is status 2 and one line that says what is wrong, by name
// where given here, then where to look.
TEST(framepack, bad_usage_is_status_2)
{
	struct usage_case {
		std::vector<std::string> args;
		const char *why;  // nullptr: any reason
	};
	for (const usage_case &c : std::vector<usage_case>{{{"-s", "0"}, nullptr}, {{"-s", "768"}, nullptr},
		     {{"-s", "abc"}, nullptr}, {{"-s", ""}, nullptr}, {{"-s", "1x"}, nullptr}, {{"-s", "-1"}, nullptr},
		     {{"-s", "99999999999"}, nullptr}, {{"-s"}, "-s needs a value"}, {{"-q"}, "unknown option -q"},
		     {{"a", "b"}, nullptr}, {{"--bogus"}, "unknown option --bogus"}, {{"--line"}, "--line needs a value"},
		     {{"--speed", "1"}, nullptr},
		     {{"--speed", "9600"}, "--speed needs a serial line, and standard output is not a terminal"},
		     {{"--progress=x"}, nullptr}}) {
		std::vector<std::string> args = c.args;
		args.insert(args.begin(), framepack);
		result r = run(args, "data");
		EXPECT_EQ(r.code, 2) << args[1];
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.rfind("framepack: ", 0), 0u) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
		EXPECT_NE(r.err.find("\nTry 'framepack --help'.\n"), std::string::npos) << r.err;
		if (c.why) {
			EXPECT_EQ(r.err, "framepack: " + std::string(c.why) + "\nTry 'framepack --help'.\n");
		}
	}
}

TEST(framepack, help_and_version)
{
	for (const char *help : {"--help", "-h"}) {
		result r = run({framepack, help}, "");
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.out.rfind("usage: framepack", 0), 0u);
	}
	result r = run({framepack, "--help"}, "");
	r = run({framepack, "--version"}, "");
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.out.rfind("framepack ", 0), 0u);
}

TEST(framepack, unreadable_file)
{
	tmpdir dir;
	result r = run({framepack, dir / "missing"}, "");
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framepack: " + (dir / "missing") + ": No such file or directory\n");
	EXPECT_EQ(r.out, "");

	r = run({framepack, dir.path}, "");
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framepack: " + dir.path + ": Is a directory\n");
}

TEST(framepack, failed_write_is_an_error)
{
	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(full, 0);
	proc p = start({framepack}, ".", -1, full);
	close(full);
	result r = finish(p, "x");
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framepack: standard output: No space left on device\n");
}

TEST(framepack, reader_gone_ends_it_quietly)
{
	proc p = start({framepack});
	close(p.out);
	p.out = -1;
	result r = finish(p, random_bytes(1 << 20, 7));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.sig, SIGPIPE);
}

// Live input goes out as it comes: what framepack has read is on its way
// before it waits for more, while the writer keeps the pipe open.
TEST(framepack, live_input_is_sent_before_waiting)
{
	proc p = start({framepack, "--plain", "-s", "100"});
	put(p.in, "hello");
	bytes want = run_in() + pkt(H, "", 0) + pkt(D, "hello", 1);
	bytes got;
	fcntl(p.out, F_SETFL, O_NONBLOCK);
	for (int i = 0; i < 1000 && got.size() < want.size(); i++) {
		char buf[256];
		ssize_t k = read(p.out, buf, sizeof buf);
		if (k > 0)
			got.append(buf, static_cast<std::size_t>(k));
		else
			usleep(5000);
	}
	EXPECT_EQ(got, want);
	fcntl(p.out, F_SETFL, 0);
	result r = finish(p, " world");
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(got + r.out, want + pkt(D, " world", 2) + pkt(T, "", 3) + raw({0}));
}

// framepack reading its own output would fill the disk.
TEST(framepack, input_file_is_output_file)
{
	tmpdir dir;
	spew(dir / "f", "content");
	ASSERT_EQ(link((dir / "f").c_str(), (dir / "g").c_str()), 0);
	struct named {
		std::vector<std::string> args;
		const char *in;  // standard input, a file in dir, or nullptr
		const char *what;
	};
	const named cases[] = {
		{{framepack, "f"}, nullptr, "f"},
		{{framepack, "g"}, nullptr, "g"},
		{{framepack, "/dev/stdin"}, "f", "/dev/stdin"},
		{{framepack}, "f", "standard input"},
		{{framepack, "-"}, "f", "standard input"},
	};
	for (const named &c : cases) {
		SCOPED_TRACE(c.what);
		int out = open_fd(dir / "f", O_WRONLY | O_APPEND);
		int in = c.in ? open_fd(dir / c.in, O_RDONLY) : -1;
		proc p = start(c.args, dir.path, in, out);
		close(out);
		if (in >= 0)
			close(in);
		result r = finish(p, "", 10);
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, "framepack: " + std::string(c.what) + ": input file is output file\n");
		EXPECT_EQ(slurp(dir / "f"), "content");
	}
}

TEST(framepack, reader_gone_with_sigpipe_ignored_is_quiet)
{
	proc p = start(after("trap '' PIPE", {framepack}));
	close(p.out);
	p.out = -1;
	result r = finish(p, random_bytes(1 << 20, 7));
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "");
}

// Non-blocking pipes on both sides of framepack, with a slow reader.
TEST(framepack, nonblocking_pipes_are_waited_on)
{
	bytes content = random_bytes(300000, 5);
	result want = run({framepack}, content);
	int in[2], out[2];
	ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	fcntl(in[0], F_SETFL, O_NONBLOCK);
	fcntl(out[1], F_SETFL, O_NONBLOCK);
	proc p = start({framepack}, ".", in[0], out[1]);
	close(in[0]);
	close(out[1]);
	std::thread writer([&] {
		for (std::size_t at = 0; at < content.size(); at += 1000) {
			if (write(in[1], content.data() + at, std::min<std::size_t>(1000, content.size() - at)) < 0 &&
				errno != EAGAIN)
				break;  // framepack died; the checks below say so
			usleep(100);
		}
		close(in[1]);
	});
	std::string got = read_slowly(out[0], 100);
	writer.join();
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	tmpdir dir;
	result cap = run({framecap, "copy"}, got, dir.path);
	EXPECT_EQ(cap.code, 0);
	EXPECT_EQ(slurp(dir / "copy"), content);
}

// Writes that come back short or not at all, and reads that must be asked
// again, change nothing in the stream.
class flaky_pack : public testing::TestWithParam<const char *> {};

TEST_P(flaky_pack, stream_is_exact)
{
	tmpdir dir;
	spew(dir / "in", random_bytes(100000, 3));
	result want = run({framepack, "-s", "100", dir / "in"}, "");
	result r = run(with_faults(GetParam(), {framepack, "-s", "100", dir / "in"}), "");
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, want.out);
}

INSTANTIATE_TEST_SUITE_P(faults, flaky_pack, testing::Values("short", "eintr", "eagain", "short,eintr,eagain"),
	[](const testing::TestParamInfo<const char *> &i) {
		std::string s = i.param;
		std::replace(s.begin(), s.end(), ',', '_');
		return s;
	});

// A closed standard output is a write that fails, said as such.
TEST(framepack, closed_output_is_an_error)
{
	tmpdir dir;
	spew(dir / "in", "content");
	for (std::vector<std::string> args : {std::vector<std::string>{framepack}, {framepack, dir / "in"}}) {
		result r = run(after("exec >&-", args), "content");
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, "framepack: standard output: Bad file descriptor\n");
	}
}

// /dev/null is a device, not a file: reading it while writing it is fine.
TEST(framepack, dev_null_both_ways)
{
	for (const char *pre : {"exec </dev/null >/dev/null", "exec >/dev/null"}) {
		SCOPED_TRACE(pre);
		result r = run(after(pre, {framepack, "/dev/null"}), "");
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");
	}
}

#ifdef SYS_poll
constexpr long poll_call = SYS_poll;
#else
constexpr long poll_call = SYS_ppoll;  // newer ports (arm64) have only ppoll
#endif

// Live input that pauses: each piece goes out as it comes, and a pause with
// nothing on hand sends nothing, not an empty DATA packet.
TEST(framepack, pauses_send_no_empty_packets)
{
	proc p = start({framepack, "--plain", "-s", "100"});
	bytes want = run_in() + pkt(H, "", 0);
	bytes got;
	int check = 1;
	for (const char *piece : {"a", "bc", "def"}) {
		ASSERT_TRUE(blocked_in(p.pid, {SYS_read, SYS_ppoll, poll_call}));
		put(p.in, piece);
		want += pkt(D, piece, check++);
		while (got.size() < want.size()) {
			char buf[256];
			ssize_t k = read(p.out, buf, sizeof buf);
			ASSERT_GT(k, 0);
			got.append(buf, static_cast<std::size_t>(k));
		}
		ASSERT_EQ(got, want);
	}
	result r = finish(p);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(got + r.out, want + pkt(T, "", check) + raw({0}));
}

}  // namespace

namespace {

// SIGUSR1 asks for the status line, also while framepack waits for the
// writer of a FIFO: it does not end the run.
TEST(framepack, usr1_while_a_fifo_waits_for_its_writer)
{
	tmpdir dir;
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
	proc p = start({framepack, dir / "fifo"});
	ASSERT_TRUE(blocked_in(p.pid, {SYS_openat}));
	kill(p.pid, SIGUSR1);
	ASSERT_TRUE(delivered(p.pid, SIGUSR1));
	int w = open_fd(dir / "fifo", O_WRONLY);
	put(w, "abc");
	close(w);
	result r = finish(p);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	check_shape(r.out, "abc", 767, true, "fifo");
}

// A status line that cannot be written is an error, as in framecap.
TEST(framepack, progress_that_cannot_be_written_is_an_error)
{
	tmpdir dir;
	spew(dir / "in", "abc");
	result r = run(after("exec 2>/dev/full", {framepack, "--progress", dir / "in"}), "");
	EXPECT_EQ(r.code, 1);
	check_shape(r.out, "abc", 767, false, "in");
}

// A file that changes while it is read (it grows, shrinks, or is written in
// place) may have gone out torn: framepack fails, and sends no TRAILER that
// would vouch for it.
TEST(framepack, file_that_changes_while_read)
{
	const bytes first = random_bytes(2000000, 5);  // far more than a pipe and the buffers hold
	const struct {
		const char *name;
		void (*change)(const std::string &path);
	} cases[] = {
		{"grows", [](const std::string &path) {
			 std::ofstream f(path, std::ios::binary | std::ios::app);
			 f << random_bytes(400000, 6);
		 }},
		{"shrinks", [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 1000000), 0); }},
		{"written_in_place", [](const std::string &path) {
			 int fd = open_fd(path, O_WRONLY);
			 ASSERT_EQ(pwrite(fd, "torn", 4, 1500000), 4);
			 close(fd);
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tmpdir dir;
		spew(dir / "in", first);
		// A time of change long past, so that the change is seen however
		// coarse the file system's clock.
		timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
		ASSERT_EQ(utimensat(AT_FDCWD, (dir / "in").c_str(), old, 0), 0);
		proc p = start({framepack, dir / "in"});
		ASSERT_TRUE(blocked_in(p.pid, {SYS_write, SYS_ppoll}));  // on the full pipe
		c.change(dir / "in");
		result r = finish(p);
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, "framepack: " + (dir / "in") + ": changed while it was read\n");
		for (const framed &f : frames_of(r.out))
			EXPECT_NE(f.type, T) << "a TRAILER was sent";
	}
}

// A serial line as input is read raw: no byte is edited away or taken for
// the end, and its hang-up is an error, with no TRAILER to call the file
// whole.
TEST(framepack, serial_line_as_input_is_raw_and_its_hangup_an_error)
{
	pty port;
	termios before = settings(port.slave);
	proc p = start({framepack}, ".", port.slave);
	ASSERT_TRUE(raw_soon(port.slave));
	bytes typed = "ab\rcd\x7f" "ef\x15gh\x04ij";
	put(port.master, typed);
	usleep(200000);
	close(port.master);
	port.master = -1;
	result r = finish(p, "", 10);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framepack: standard input: line hung up\n");
	EXPECT_NE(r.out.find(typed), std::string::npos);
	EXPECT_EQ(r.out.find(raw({0xF0, 0x01, 0x00, 0x05})), std::string::npos) << "a TRAILER was sent";
	(void)before;
}

}  // namespace
