// A name on disk means a whole file: with --once and --each a file comes as
// NAME.part and takes its name when whole, synced to disk; one writer to a
// name; nothing made before a file's first packet; nothing of an earlier
// run written over.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace t;

namespace {

// A file as framepack sends it, in DATA packets of 100 bytes, its name and
// size in the HEADER and its digest in the TRAILER.
bytes sent(const bytes &content, const std::string &name = "")
{
	bytes head = (name.empty() ? "" : "name=" + name + "\n") + "size=" + std::to_string(content.size()) + "\n";
	bytes s = pkt(H, head, 0);
	int check = 1;
	for (std::size_t at = 0; at < content.size(); at += 100)
		s += pkt(D, content.substr(at, 100), check++ & 0xFF);
	return s + pkt(T, "sha256=" + sha256_of(content) + "\n", check & 0xFF) + raw({0});
}

const bytes body = random_bytes(5000, 31);

// Half way through, only NAME.part is there; at the end, only NAME.
TEST(land, only_the_part_until_it_is_whole)
{
	for (const char *mode : {"--once", "--each"}) {
		SCOPED_TRACE(mode);
		tmpdir dir;
		std::string name = mode == std::string("--once") ? "fw.bin" : "fw.bin.1";
		proc p = start({framecap, mode, "fw.bin"}, dir.path);
		bytes s = sent(body);
		put(p.in, s.substr(0, s.size() / 2));
		ASSERT_TRUE(holds_part(dir / (name + ".part"), body, 2000));
		EXPECT_EQ(files(dir.path), std::vector<std::string>{name + ".part"});
		result r = finish(p, s.substr(s.size() / 2));
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(files(dir.path), std::vector<std::string>{name});
		EXPECT_EQ(slurp(dir / name), body);
	}
}

// --once without --names puts the whole file in place of what is there: the
// older one stays until then, and a file that does not come whole leaves
// it as it was.
TEST(land, once_replaces_only_with_a_whole_file)
{
	tmpdir dir;
	spew(dir / "fw.bin", "the older one");
	bytes s = sent(body);
	result r = run({framecap, "--once", "fw.bin"}, s.substr(0, 3000), dir.path);
	EXPECT_EQ(r.code, 3);
	EXPECT_EQ(r.err, "framecap: fw.bin: incomplete, no TRAILER; kept as fw.bin.part\n");
	EXPECT_EQ(slurp(dir / "fw.bin"), "the older one");
	r = run({framecap, "--once", "fw.bin"}, s, dir.path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(files(dir.path), std::vector<std::string>{"fw.bin"}) << "the stale .part taken over";
	EXPECT_EQ(slurp(dir / "fw.bin"), body);
}

// Nothing is made before a file's first packet.
TEST(land, nothing_made_before_a_packet)
{
	for (const char *mode : {"--once", "--each"}) {
		tmpdir dir;
		result r = run({framecap, mode, "--idle", "1", "fw.bin"}, "junk, and a KEY IN" + pkt(K, "k", 0), dir.path);
		EXPECT_EQ(r.code, 3) << mode;
		EXPECT_EQ(files(dir.path), std::vector<std::string>{}) << mode;
	}
}

// What is said whole is on the disk first: the file synced before it takes
// its name, and its directory after.
TEST(land, synced_before_and_after_the_rename)
{
	for (const char *mode : {"--once", "--each"}) {
		SCOPED_TRACE(mode);
		tmpdir dir;
		result r = run(with_faults("syncs", {framecap, mode, "fw.bin"}), sent(body), dir.path);
		EXPECT_EQ(r.code, 0) << r.err;
		std::string name = dir / (mode == std::string("--once") ? "fw.bin" : "fw.bin.1");
		std::vector<std::string> v = lines_of(r.err);
		ASSERT_EQ(v.size(), 3u) << r.err;
		EXPECT_EQ(v[0], "faults: fsync " + name + ".part");
		EXPECT_EQ(v[1].rfind("faults: rename ", 0), 0u) << v[1];
		EXPECT_NE(v[1].find(" " + name.substr(dir.path.size() + 1)), std::string::npos) << v[1];
		EXPECT_EQ(v[2], "faults: fsync " + dir.path);
	}
	// Not whole, nothing is synced or renamed.
	tmpdir dir;
	result r = run(with_faults("syncs", {framecap, "--once", "fw.bin"}), sent(body).substr(0, 600), dir.path);
	EXPECT_EQ(r.err, "framecap: fw.bin: incomplete, no TRAILER; kept as fw.bin.part\n");
}

// One writer to a name: a second framecap that would write the file another
// is writing is refused, status 1, and the first one's file is whole. In
// the default mode that is at the start, before the file is emptied; with
// --once when the file's first packet comes.
TEST(land, one_writer_to_a_name)
{
	struct two_case {
		std::vector<std::string> args;
		const char *written;  // what the first one writes while the second tries
		const char *name;     // the file it ends with
	};
	for (const two_case &c : {two_case{{"fw.bin"}, "fw.bin", "fw.bin"}, two_case{{"--once", "fw.bin"}, "fw.bin.part", "fw.bin"}}) {
		SCOPED_TRACE(c.args.size());
		tmpdir dir;
		std::vector<std::string> args = {framecap};
		args.insert(args.end(), c.args.begin(), c.args.end());
		proc first = start(args, dir.path);
		bytes s = sent(body);
		put(first.in, s.substr(0, 2000));
		ASSERT_TRUE(holds_part(dir / c.written, body, 1500));
		result second = run(args, sent(random_bytes(900, 2)), dir.path);
		EXPECT_EQ(second.code, 1);
		EXPECT_EQ(second.err, "framecap: fw.bin: being written by another framecap\n");
		result r = finish(first, s.substr(2000));
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(slurp(dir / c.name), body);
	}
}

// The directory the files go to is there, and a directory, before anything
// is read: a batch whose files could not land would be lost whole.
TEST(land, the_directory_is_checked_at_the_start)
{
	tmpdir dir;
	spew(dir / "plain", "");
	for (std::vector<std::string> args : {std::vector<std::string>{"--each", "-p", "missing", "f"},
		     std::vector<std::string>{"--once", "--names", "-p", "missing", "f"}, std::vector<std::string>{"missing/f"},
		     std::vector<std::string>{"--once", "-p", "plain", "f"}}) {
		SCOPED_TRACE(args[0]);
		args.insert(args.begin(), framecap);
		proc p = start(args, dir.path);
		result r = finish_open(p);  // nothing to read: the refusal comes first
		EXPECT_FALSE(r.hung);
		EXPECT_EQ(r.code, 1);
		EXPECT_NE(r.err.find(args.back() == "f" && args[args.size() - 2] == "plain" ? "plain: Not a directory"
										     : "missing: No such file or directory"),
			std::string::npos)
			<< r.err;
	}
	EXPECT_EQ(files(dir.path), std::vector<std::string>{"plain"});
}

// --names says the name each file took, whole or not, without --stats: a
// script can act on it. A name taken already, on disk, gets .1; one the file
// system finds too long falls back to the run's own.
TEST(land, names_say_the_file_they_became)
{
	tmpdir dir;
	spew(dir / "fw.bin", "there before");
	std::string longest(252, 'n');  // fits, but not with .part
	bytes cut = pkt(H, "name=other.bin\n", 0) + pkt(D, "two", 1) + pkt(D, "packets", 2);
	bytes in = sent(body, "fw.bin") + cut + sent(body, longest) + sent(body, std::string(300, 'x'));
	result r = run({framecap, "--each", "--names", "out"}, in, dir.path);
	EXPECT_EQ(r.code, 3);
	EXPECT_EQ(r.err, "framecap: fw.bin.1: verified\n"
			 "framecap: other.bin: incomplete, no TRAILER; kept as other.bin.part\n"
			 "framecap: " + longest + ": File name too long; written as out.3\n"
			 "framecap: out.3: verified\n"
			 "framecap: " + std::string(300, 'x') + ": File name too long; written as out.4\n"
			 "framecap: out.4: verified\n");
	EXPECT_EQ(slurp(dir / "fw.bin"), "there before");
	EXPECT_EQ(slurp(dir / "fw.bin.1"), body);
	EXPECT_EQ(slurp(dir / "out.3"), body);
	EXPECT_EQ(slurp(dir / "out.4"), body);
}

}  // namespace
