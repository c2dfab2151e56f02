// --exec: a command for each file that lands whole, run by /bin/sh while the
// capture goes on.
#include "harness.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace t;

namespace {

// A file as framepack sends it, named name (none when empty), in DATA
// packets of 100 bytes.
bytes sent(const bytes &content, const std::string &name = "", int first = 0)
{
	bytes head = name.empty() ? "" : "name=" + name + "\n";
	bytes s = pkt(H, head + "size=" + std::to_string(content.size()) + "\n", first & 0xFF);
	int check = first + 1;
	for (std::size_t at = 0; at < content.size(); at += 100)
		s += pkt(D, content.substr(at, 100), check++ & 0xFF);
	return s + pkt(T, "sha256=" + sha256_of(content) + "\n", check & 0xFF);
}

// A command that writes what it was given, one line to a file in the run's
// directory, named by its order.
const std::string record = "n=$(ls ran.* 2>/dev/null | wc -l); printf '%s|%s|%s|%s\\n' \"$FRAMECAP_FILE\" "
			   "\"$FRAMECAP_NAME\" \"$FRAMECAP_SIZE\" \"$FRAMECAP_SHA256\" > ran.$n";

// Once for each whole file, in order, with its path, its sender's name, its
// size and the digest of what was written; not for one that is not whole.
TEST(exec, once_for_each_whole_file)
{
	tmpdir dir;
	bytes a = random_bytes(1000, 1), b = random_bytes(250, 2), c = random_bytes(300, 3);
	bytes broken = pkt(H, "", 0) + pkt(D, "x", 1) + pkt(D, "y", 3) + pkt(T, "", 4);
	result r = run({framecap, "--each", "--exec", record, "f"}, sent(a, "a.bin") + broken + sent(b) + sent(c, "c"),
		dir.path);
	EXPECT_EQ(r.code, 3) << r.err;
	EXPECT_EQ(slurp(dir / "ran.0"), "f.1|a.bin|1000|" + sha256_of(a) + "\n");
	EXPECT_EQ(slurp(dir / "ran.1"), "f.3||250|" + sha256_of(b) + "\n");
	EXPECT_EQ(slurp(dir / "ran.2"), "f.4|c|300|" + sha256_of(c) + "\n");
	EXPECT_FALSE(exists(dir / "ran.3"));
	// --once, and the digest of a file its sender gave none of.
	tmpdir once;
	r = run({framecap, "--once", "--exec", record, "g"}, pkt(D, "plain", 1) + pkt(T, "", 2), once.path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(once / "ran.0"), "g||5|" + sha256_of("plain") + "\n");
}

// The sender's name reaches the command in its environment alone: no shell
// reads it as a command. Its standard input is /dev/null, its standard
// output framecap's standard error.
TEST(exec, a_hostile_name_is_never_run)
{
	tmpdir dir;
	ASSERT_EQ(mkdir((dir / "d").c_str(), 0777), 0);
	const std::string evil = "$(touch pwned);`touch pwned2`;touch pwned3";
	std::string escaped;
	for (char ch : evil)
		escaped += ch == ' ' ? "%20" : std::string(1, ch);
	result r = run({framecap, "--each", "--names", "-p", "d", "--exec",
			       "printf '[%s] ' \"$FRAMECAP_NAME\"; cat; echo end", "f"},
		sent(random_bytes(100, 4), escaped), dir.path);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.err.find("[" + evil + "] end\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
	for (const char *f : {"pwned", "pwned2", "pwned3", "d/pwned", "d/pwned2", "d/pwned3"})
		EXPECT_FALSE(exists(dir / f)) << f;
	EXPECT_TRUE(exists(dir / ("d/" + evil)));
}

// The capture does not wait for a command: while a slow one runs, packets
// are read and files land; the next command waits its turn; the run's end
// waits for them all.
TEST(exec, a_slow_command_does_not_hold_the_capture)
{
	tmpdir dir;
	proc p = start({framecap, "--each", "--exec", "while [ ! -e go ]; do sleep 0.05; done; echo \"$FRAMECAP_FILE\" >> done",
			       "f"},
		dir.path);
	bytes a = random_bytes(500, 5), b = random_bytes(600, 6);
	put(p.in, sent(a) + sent(b));
	ASSERT_TRUE(holds(dir / "f.2", b)) << "the second file lands while the first command still runs";
	EXPECT_FALSE(exists(dir / "done"));
	close(p.in);
	p.in = -1;
	spew(dir / "go", "");
	result r = finish(p, "", 20);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(slurp(dir / "done"), "f.1\nf.2\n");
}

// A command that fails is said, and makes the status 1; the run goes on.
TEST(exec, a_failing_command_is_said)
{
	tmpdir dir;
	result r = run({framecap, "--each", "--exec", "exit 2", "f"}, sent(random_bytes(10, 7)) + sent(random_bytes(20, 8)),
		dir.path);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "framecap: f.1: --exec exited with status 2\nframecap: f.2: --exec exited with status 2\n");
	EXPECT_TRUE(exists(dir / "f.2"));
}

// The run's end waits for its commands, but not past an ending signal: the
// one running is left to finish, and said so.
TEST(exec, an_ending_signal_ends_the_wait)
{
	tmpdir dir;
	proc p = start({framecap, "--once", "--exec", "echo $$ > pid; exec sleep 30", "f"}, dir.path);
	put(p.in, sent(random_bytes(10, 9)));
	ASSERT_TRUE(holds(dir / "f", random_bytes(10, 9)));
	close(p.in);
	p.in = -1;
	ASSERT_TRUE(blocked_in(p.pid, {SYS_ppoll}));  // waiting for the command
	for (int i = 0; i < 2000 && slurp(dir / "pid").find('\n') == std::string::npos; i++)
		usleep(5000);  // it has begun
	ASSERT_NE(slurp(dir / "pid"), "");
	kill(p.pid, SIGTERM);
	result r = reap(p, 10);  // the command still holds standard error
	EXPECT_FALSE(r.hung);
	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(r.err, "framecap: f: --exec still running, left to finish\n");
	kill(std::stoi(slurp(dir / "pid")), SIGKILL);
}

// --exec acts on files said whole: it needs --once or --each.
TEST(exec, needs_once_or_each)
{
	result r = run({framecap, "--exec", "true", "f"}, "");
	EXPECT_EQ(r.code, 2);
	EXPECT_EQ(r.err, "framecap: --exec needs --once or --each: a file that is said whole\nTry 'framecap --help'.\n");
}

}  // namespace
