// The log for programs (--json, JSON Lines) and for the record
// (--timestamps): read back by a reader of our own and held against the
// text log and a plain reading of the stream.
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <ctime>

using namespace t;

namespace {

// A time as RFC 3339 writes it, in UTC with milliseconds:
// 2026-12-13T03:40:12.123Z.
bool time_form(const std::string &t)
{
	const char form[] = "dddd-dd-ddTdd:dd:dd.dddZ";
	if (t.size() != sizeof form - 1)
		return false;
	for (std::size_t i = 0; i < t.size(); i++)
		if (form[i] == 'd' ? t[i] < '0' || t[i] > '9' : t[i] != form[i])
			return false;
	return t.substr(5, 2) >= "01" && t.substr(5, 2) <= "12" && t.substr(8, 2) >= "01" && t.substr(8, 2) <= "31" &&
		t.substr(11, 2) <= "23" && t.substr(14, 2) <= "59" && t.substr(17, 2) <= "60";
}

// The time now, as the log writes it.
std::string utc_now()
{
	timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	tm u;
	gmtime_r(&t.tv_sec, &u);
	char buf[96];
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
		u.tm_hour, u.tm_min, u.tm_sec, t.tv_nsec / 1000000);
	return buf;
}

std::string hex_of(const bytes &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string h;
	for (unsigned char c : s) {
		h += digits[c >> 4];
		h += digits[c & 15];
	}
	return h;
}

// Every line is an object with its time and a known event, in order of
// time; their objects.
std::vector<jobject> read_log(const std::string &out)
{
	static const std::set<std::string> known = {"packet", "sequence", "skipped", "file", "line", "exec", "summary"};
	std::vector<jobject> v = json_lines(out);
	std::string last;
	for (const jobject &o : v) {
		std::string time = str(o, "time");
		EXPECT_TRUE(time_form(time)) << time;
		EXPECT_GE(time, last) << "time goes back";
		last = time;
		EXPECT_EQ(known.count(str(o, "event")), 1u) << str(o, "event");
	}
	return v;
}

// The text log's lines as the packet and sequence events give them.
std::string as_text(const std::vector<jobject> &log)
{
	std::string text;
	for (const jobject &o : log) {
		if (str(o, "event") == "packet")
			text += logline(str(o, "type").c_str(), num(o, "length"), static_cast<int>(num(o, "check")));
		else if (str(o, "event") == "sequence")
			text += oos(static_cast<int>(num(o, "expected")), static_cast<int>(num(o, "saw")));
	}
	return text;
}

// The --stats line of a summary event.
std::string as_stats(const jobject &o)
{
	std::string s = summary(num(o, "packets"), num(o, "data"), num(o, "bytes_written"), num(o, "out_of_sequence"),
		num(o, "bytes_skipped"), flag(o, "trailer"));
	s.pop_back();
	if (std::uint64_t v = num(o, "verified"))
		s += ", " + std::to_string(v) + " verified";
	if (std::uint64_t n = num(o, "reconnects"))
		s += n == 1 ? ", 1 reconnect" : ", " + std::to_string(n) + " reconnects";
	return s + "\n";
}

// Damaged streams: the packet events are the text log's lines, at the
// offsets of their start bytes as a plain reading finds them; the bytes
// of no packet are in the skipped events (those shown, and those held back
// and counted), and the summary is --stats.
TEST(json, agrees_with_the_text_log_and_the_stream)
{
	std::uint64_t all_runs = 0, all_held = 0;
	for (unsigned seed = 1; seed <= 12; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		bytes s = hostile(seed);
		tmpdir dir;
		result text = run({framecap, "-v", "a"}, s, dir.path);
		// From a file, frames cut by a read's edge are kept for the next
		// read; from a pipe, framed across the two.
		for (bool file : {false, true}) {
			SCOPED_TRACE(file ? "from a file" : "from a pipe");
			result r = (file ? run_file : run)({framecap, "-v", "--json", "--stats", "b"}, s, dir.path);
			EXPECT_EQ(r.code, text.code);
			std::vector<jobject> log = read_log(r.out);
			EXPECT_EQ(as_text(log), text.out);

			// Every frame is a packet; those of the four types are logged.
			std::vector<bool> ours(s.size());
			std::vector<framed> logged;
			for (const framed &f : frames_of(s)) {
				ours[f.at] = true;
				for (std::size_t i = f.end - 4 - f.payload.size(); i < f.end; i++)
					ours[i] = true;
				if (f.type == H || f.type == T || f.type == K || f.type == D)
					logged.push_back(f);
			}
			ASSERT_EQ(events(log, "packet").size(), logged.size());
			// In the order of the stream: a run is said before the packet after
			// it (type bytes passed over lie within their packet).
			std::uint64_t skipped = 0, held = 0, runs = 0, run_end = 0, pk_end = 0;
			std::size_t k = 0;
			for (const jobject &o : log) {
				if (str(o, "event") == "packet") {
					std::uint64_t at = num(o, "offset");
					EXPECT_EQ(at, logged[k].at) << "packet " << k;
					EXPECT_EQ(static_cast<unsigned char>(s[at]), 0xF0);
					EXPECT_LE(run_end, logged[k].end) << "a run said after the packet after it";
					pk_end = logged[k++].end;
				}
				if (str(o, "event") != "skipped")
					continue;
				if (o.count("held_back")) {
					runs += num(o, "held_back");
					held += num(o, "held_back_bytes");
				}
				if (!o.count("offset"))
					continue;
				std::uint64_t at = num(o, "offset"), n = num(o, "bytes");
				ASSERT_LE(at + n, s.size());
				EXPECT_GE(at, pk_end) << "a run said before the packet before it";
				EXPECT_EQ(str(o, "hex"), hex_of(s.substr(at, std::min<std::uint64_t>(n, 16))));
				for (std::uint64_t i = at; i < at + n; i++) {
					EXPECT_FALSE(ours[i]) << "byte " << i << " said skipped twice, or a packet's";
					ours[i] = true;
				}
				skipped += n;
				run_end = at + n;
				runs++;
			}
			std::uint64_t none = 0;  // bytes of no packet nor of a run shown
			for (bool b : ours)
				none += !b;
			EXPECT_EQ(none, held);
			std::vector<jobject> sums = events(log, "summary");
			ASSERT_EQ(sums.size(), 1u);
			EXPECT_EQ(skipped + held, num(sums[0], "bytes_skipped"));
			EXPECT_EQ(as_stats(sums[0]), r.err);
			EXPECT_EQ(str(log.back(), "event"), "summary") << "the summary is last";
			all_runs += runs;
			all_held += held;
		}
	}
	EXPECT_GT(all_runs, 0u);
	EXPECT_GT(all_held, 0u) << "the streams are too tame to be held back";
}

// Noise cannot flood the log: at most ten skipped events in a second, and
// what was held back is counted in the next.
TEST(json, skipped_events_are_rate_limited)
{
	bytes s;
	for (int k = 1; k <= 200; k++)
		s += "junk" + pkt(D, "x", k);
	tmpdir dir;
	result r = run({framecap, "--json", "out"}, s, dir.path);
	EXPECT_EQ(r.code, 0) << r.err;
	std::map<std::string, int> per_second;
	std::uint64_t bytes_said = 0;
	for (const jobject &o : events(read_log(r.out), "skipped")) {
		if (o.count("offset")) {
			per_second[str(o, "time").substr(0, 19)]++;
			EXPECT_EQ(str(o, "hex"), "6a756e6b");
			bytes_said += num(o, "bytes");
		}
		if (o.count("held_back"))
			bytes_said += num(o, "held_back_bytes");
	}
	for (const auto &[second, n] : per_second)
		EXPECT_LE(n, 10) << second;
	EXPECT_EQ(bytes_said, 800u);
}

// A sender that restarts its count; without -v, every event but the
// packets.
TEST(json, sequence_events_without_v)
{
	bytes s = pkt(H, "", 0) + pkt(D, "a", 1) + pkt(D, "b", 2) + pkt(D, "c", 9) + pkt(T, "", 10);
	tmpdir dir;
	result r = run({framecap, "--json", "out"}, s, dir.path);
	std::vector<jobject> log = read_log(r.out);
	EXPECT_TRUE(events(log, "packet").empty());
	std::vector<jobject> seq = events(log, "sequence");
	ASSERT_EQ(seq.size(), 1u);
	EXPECT_EQ(num(seq[0], "expected"), 3u);
	EXPECT_EQ(num(seq[0], "saw"), 9u);
	EXPECT_EQ(num(seq[0], "offset"), s.find(pkt(D, "c", 9)));
	ASSERT_EQ(events(log, "file").size(), 1u);
	EXPECT_EQ(str(events(log, "file")[0], "cause"), "out of sequence");
	EXPECT_EQ(events(log, "summary").size(), 1u);
}

// A file as a sender sends it, in DATA packets of 100 bytes, between a
// HEADER and a TRAILER with the metadata given.
bytes sent(const bytes &content, const bytes &head, const bytes &tail, bool trailer = true)
{
	bytes s = pkt(H, head, 0);
	int check = 1;
	for (std::size_t at = 0; at < content.size(); at += 100)
		s += pkt(D, content.substr(at, 100), check++);
	return trailer ? s + pkt(T, tail, check) : s;
}

// Each file's end: its name now, its sender's name, its size, the digest
// of what was written, and the verdict the text line gives.
TEST(json, file_events)
{
	const bytes body = random_bytes(1000, 5);
	const std::string sha = sha256_of(body);
	const bytes meta = "name=f.bin\nsize=1000\n", digest = "sha256=" + sha + "\n";
	struct file_case {
		const char *name;
		bytes in;
		const char *path, *verdict, *cause;
		bool sized, digested;
	};
	const file_case cases[] = {
		{"verified", sent(body, meta, digest), "out", "verified", nullptr, true, true},
		{"digest_differs", sent(body, meta, "sha256=" + sha256_of(body + "x") + "\n"), "out.part", "incomplete",
			"digest differs", true, true},
		{"no_trailer", sent(body, meta, "", false), "out.part", "incomplete", "no TRAILER", true, false},
		{"plain", sent(body, "", ""), "out", "whole", nullptr, false, false},
	};
	for (const file_case &c : cases) {
		SCOPED_TRACE(c.name);
		tmpdir dir;
		result r = run({framecap, "--json", "--once", "out"}, c.in, dir.path);
		std::vector<jobject> files = events(read_log(r.out), "file");
		ASSERT_EQ(files.size(), 1u);
		const jobject &f = files[0];
		EXPECT_EQ(str(f, "path"), std::string("out") == c.path ? "out" : c.path);
		EXPECT_EQ(slurp(dir / str(f, "path")), body);
		EXPECT_EQ(num(f, "bytes"), 1000u);
		EXPECT_EQ(str(f, "verdict"), c.verdict);
		if (c.cause)
			EXPECT_EQ(str(f, "cause"), c.cause);
		else
			EXPECT_EQ(f.count("cause"), 0u);
		EXPECT_EQ(f.count("name"), c.sized ? 1u : 0u);
		if (c.sized) {
			EXPECT_EQ(str(f, "name"), "f.bin");
			EXPECT_EQ(num(f, "size"), 1000u);
		}
		if (c.digested) {
			EXPECT_EQ(str(f, "sha256"), sha);
		}
	}
}

// A sender's name may hold any byte but the control bytes and '/' (sent
// as %XX): the line stays JSON and UTF-8, and the name reads back as it
// was sent, but for bytes that are not UTF-8, each of which reads back as
// the character of its value.
TEST(json, a_hostile_name)
{
	const bytes name = "q\"b\\s\xc3\xa9\xff\xe2\x82 }{\",\"x\":\"";
	const bytes back = "q\"b\\s\xc3\xa9\xc3\xbf\xc3\xa2\xc2\x82 }{\",\"x\":\"";
	std::string sent_as;
	for (unsigned char c : name) {
		char hex[4];
		std::snprintf(hex, sizeof hex, "%%%02X", c);
		sent_as += c > 0x20 && c < 0x7F && c != '%' ? std::string(1, static_cast<char>(c)) : hex;
	}
	tmpdir dir;
	result r = run({framecap, "--json", "--once", "out"}, sent("content", "name=" + sent_as + "\n", ""), dir.path);
	std::vector<jobject> files = events(read_log(r.out), "file");
	ASSERT_EQ(files.size(), 1u);
	EXPECT_EQ(str(files[0], "name"), back);
}

// The summary at the end and on SIGUSR1, as --stats gives it.
TEST(json, summary_on_usr1)
{
	tmpdir dir;
	proc p = start({framecap, "--json", "out"}, dir.path);
	put(p.in, "jj" + pkt(D, "one", 1));
	ASSERT_TRUE(holds(dir / "out", "one"));
	kill(p.pid, SIGUSR1);
	std::string l = line(p);
	jobject o;
	std::string why;
	ASSERT_TRUE(parse_json(l.substr(0, l.size() - 1), o, why)) << l;
	if (str(o, "event") == "skipped") {  // the run before the packet comes first
		l = line(p);
		ASSERT_TRUE(parse_json(l.substr(0, l.size() - 1), o, why)) << l;
	}
	EXPECT_EQ(str(o, "event"), "summary");
	EXPECT_EQ(as_stats(o), summary(1, 1, 3, 0, 2, false));
	result r = finish(p, pkt(T, "", 2));
	EXPECT_EQ(r.code, 0);
	std::vector<jobject> log = read_log(r.out);
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(as_stats(log.back()), summary(2, 1, 3, 0, 2, true));
}

// An --exec command's end.
TEST(json, exec_events)
{
	tmpdir dir;
	result r = run({framecap, "--json", "--each", "--exec", "exit 3", "f"}, sent("a", "", "") + sent("b", "", ""),
		dir.path);
	EXPECT_EQ(r.code, 1);
	std::vector<jobject> runs = events(read_log(r.out), "exec");
	ASSERT_EQ(runs.size(), 2u);
	EXPECT_EQ(str(runs[0], "path"), "f.1");
	EXPECT_EQ(str(runs[1], "path"), "f.2");
	for (const jobject &o : runs)
		EXPECT_EQ(num(o, "status"), 3u);
}

// The adapter pulled and put back: the line's changes of state, each with
// the name given and what it resolves to while it is there.
TEST(json, line_gone_and_back)
{
	tmpdir dir;
	adapter usb(dir / "ttyUSB");
	proc p = start({framecap, "--line", usb.name, "--reconnect", "--speed", "9600", "-v", "--json", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(usb.port->slave));
	put(usb.port->master, pkt(D, "before", 1));
	std::string before = line(p);  // its packet event: the log's time so far
	jobject o;
	std::string why;
	ASSERT_TRUE(parse_json(before.substr(0, before.size() - 1), o, why)) << before;
	std::string now;
	while ((now = utc_now()) <= str(o, "time"))  // a clock that has moved on
		usleep(1000);
	usb.unplug();
	std::string l = line(p);
	ASSERT_TRUE(parse_json(l.substr(0, l.size() - 1), o, why)) << l;
	EXPECT_EQ(str(o, "event"), "line");
	EXPECT_EQ(str(o, "state"), "gone");
	EXPECT_GE(str(o, "time"), now) << "the time it went, not that of the last bytes";
	EXPECT_EQ(str(o, "device"), usb.name);
	usb.plug();
	l = line(p);
	ASSERT_TRUE(parse_json(l.substr(0, l.size() - 1), o, why)) << l;
	EXPECT_EQ(str(o, "state"), "back") << l;
	EXPECT_EQ(str(o, "device"), usb.name);
	EXPECT_EQ(str(o, "path"), usb.port->name);
	EXPECT_EQ(num(o, "rate"), 9600u);
	kill(p.pid, SIGTERM);
	result r = finish(p);
	std::vector<jobject> log = read_log(r.out);
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(num(log.back(), "reconnects"), 1u);
}

// A line not there yet: waited for under the name given, which leads
// nowhere yet, at no rate; then there, with both.
TEST(json, line_waited_for)
{
	tmpdir dir;
	std::string name = dir / "ttyUSB";
	proc p = start({framecap, "--line", name, "--reconnect", "--speed", "9600", "--json", "out"}, dir.path);
	std::string l = line(p);
	jobject o;
	std::string why;
	ASSERT_TRUE(parse_json(l.substr(0, l.size() - 1), o, why)) << l;
	EXPECT_EQ(str(o, "state"), "waiting") << l;
	EXPECT_EQ(str(o, "device"), name);
	EXPECT_EQ(o.count("path") + o.count("rate"), 0u) << l;
	adapter usb(name);
	l = line(p);
	ASSERT_TRUE(parse_json(l.substr(0, l.size() - 1), o, why)) << l;
	EXPECT_EQ(str(o, "state"), "back") << l;
	EXPECT_EQ(str(o, "path"), usb.port->name);
	EXPECT_EQ(num(o, "rate"), 9600u);
	kill(p.pid, SIGTERM);
	finish(p);
}

// A hunt for the speed: its start and the rate found, on the line named
// as given; the offsets of the packets count the bytes of the hunt, and
// follow one another without a gap.
TEST(json, hunting_and_speed)
{
	tmpdir dir;
	bytes stream, payloads;
	for (int copy = 0; copy < 15; copy++)
		stream += pkt(H, "", 0) + datas(10, 1, 100, &payloads) + pkt(T, "", 11);
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "auto", "-v", "--json", "--idle", "1", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	result r;
	{
		device d(port, stream, 57600);
		r = finish(p, "", 30);
	}
	std::vector<jobject> log = read_log(r.out);
	std::vector<jobject> line = events(log, "line");
	ASSERT_EQ(line.size(), 2u) << r.out.substr(0, 2000);
	EXPECT_EQ(str(line[0], "state"), "hunting");
	EXPECT_EQ(str(line[0], "device"), port.name);
	EXPECT_EQ(str(line[0], "path"), port.name);
	EXPECT_EQ(str(line[1], "state"), "speed");
	EXPECT_EQ(num(line[1], "rate"), 57600u);
	std::vector<jobject> packets = events(log, "packet");
	ASSERT_GT(packets.size(), 10u);
	for (std::size_t k = 1; k < packets.size(); k++)
		EXPECT_EQ(num(packets[k], "offset"), num(packets[k - 1], "offset") + 5 + num(packets[k - 1], "length"));
	const jobject sum = events(log, "summary").at(0);
	EXPECT_EQ(num(sum, "packets"), packets.size());
}

// A frame cut off by a quiet line is dropped: its bytes are a skipped
// run, said by the next event (here the summary SIGUSR1 asks for).
TEST(json, a_frame_dropped_on_a_quiet_line_is_skipped)
{
	tmpdir dir;
	pty port;
	proc p = start({framecap, "--line", port.name, "--speed", "115200", "--json", "out"}, dir.path);
	ASSERT_TRUE(raw_soon(port.slave));
	bytes head = pkt(H, "", 0) + pkt(D, "old", 1), cut = pkt(D, "cut off", 2).substr(0, 6);
	put(port.master, head + cut);
	jobject o;
	for (int i = 0; i < 500; i++) {
		kill(p.pid, SIGUSR1);
		std::string l = line(p), why;
		ASSERT_TRUE(parse_json(l.substr(0, l.size() - 1), o, why)) << l;
		if (str(o, "event") == "skipped")
			break;
		usleep(20000);
	}
	EXPECT_EQ(str(o, "event"), "skipped");
	EXPECT_EQ(num(o, "offset"), head.size());
	EXPECT_EQ(num(o, "bytes"), cut.size());
	EXPECT_EQ(str(o, "hex"), hex_of(cut));
	kill(p.pid, SIGTERM);
	finish(p);
}

// --timestamps: the text log's lines, and framecap's own, each after the
// time and a space.
TEST(timestamps, before_each_line)
{
	bytes s = hostile(3) + pkt(T, "", 0);
	tmpdir a, b;
	result text = run({framecap, "-v", "--once", "--stats", "out"}, s, a.path);
	result r = run({framecap, "-v", "--once", "--stats", "--timestamps", "out"}, s, b.path);
	EXPECT_EQ(r.code, text.code);
	auto strip = [](const std::string &out) {
		std::string rest;
		for (const std::string &l : lines_of(out)) {
			EXPECT_TRUE(l.size() > 25 && time_form(l.substr(0, 24)) && l[24] == ' ') << l;
			rest += l.substr(std::min<std::size_t>(25, l.size())) + "\n";
		}
		return rest;
	};
	EXPECT_EQ(strip(r.out), text.out);
	EXPECT_EQ(strip(r.err), text.err);
	EXPECT_NE(text.err.find(" packets, "), std::string::npos);

	// The summary a signal brings, written by its handler.
	proc q = start(quick_grace({framecap, "--stats", "--timestamps", "out"}), b.path);
	put(q.in, pkt(D, "x", 1));
	ASSERT_TRUE(holds(b / "out", "x"));
	kill(q.pid, SIGTERM);
	r = finish_open(q);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(strip(r.err), summary(1, 1, 1, 0, 0, false));
}

}  // namespace
