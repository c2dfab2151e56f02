// exec.cpp: see exec.h.
#include "exec.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "events.h"
#include "say.h"
#include "sig.h"

extern char **environ;

namespace {

struct job {
	std::string path, name, size, sha;
};

std::deque<job> waiting;
job running;
pid_t pid = -1;

// The next command, if none runs: its standard input /dev/null, its
// standard output framecap's standard error (the log may be on standard
// output), no descriptor of ours but those, every signal as a new process
// has it. The sender's name reaches it in the environment alone, never in
// what the shell reads as a command.
void begin_next()
{
	while (pid < 0 && !waiting.empty()) {
		running = waiting.front();
		waiting.pop_front();
		std::vector<std::string> vars;
		for (char **e = environ; *e; e++)
			if (std::strncmp(*e, "FRAMECAP_", 9) != 0)
				vars.emplace_back(*e);
		vars.push_back("FRAMECAP_FILE=" + running.path);
		vars.push_back("FRAMECAP_NAME=" + running.name);
		vars.push_back("FRAMECAP_SIZE=" + running.size);
		vars.push_back("FRAMECAP_SHA256=" + running.sha);
		std::vector<char *> envp;
		for (std::string &v : vars)
			envp.push_back(v.data());
		envp.push_back(nullptr);
		std::string sh = "sh", dash_c = "-c", cmd = opt.exec;
		char *argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_adddup2(&fa, 2, 1);
		posix_spawnattr_t at;
		posix_spawnattr_init(&at);
		sigset_t all, none;
		sigfillset(&all);
		sigemptyset(&none);
		posix_spawnattr_setsigdefault(&at, &all);
		posix_spawnattr_setsigmask(&at, &none);
		posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
		int err = posix_spawn(&pid, "/bin/sh", &fa, &at, argv, envp.data());
		posix_spawnattr_destroy(&at);
		posix_spawn_file_actions_destroy(&fa);
		if (err) {
			pid = -1;
			warn(running.path.c_str(), (std::string("--exec: ") + std::strerror(err)).c_str());
		}
	}
}

}  // namespace

void exec_file(const std::string &path, const std::string &name, std::uint64_t size, const std::string &sha)
{
	waiting.push_back({path, name, std::to_string(size), sha});
	begin_next();
}

void exec_reap()
{
	child = 0;
	int st;
	while (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
		pid = -1;
		event_exec(running.path, WIFEXITED(st) ? WEXITSTATUS(st) : 0, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
		if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
			warn(running.path.c_str(), ("--exec exited with status " + std::to_string(WEXITSTATUS(st))).c_str());
		else if (WIFSIGNALED(st))
			warn(running.path.c_str(), ("--exec ended by signal " + std::to_string(WTERMSIG(st))).c_str());
		begin_next();
	}
}

bool exec_busy()
{
	return pid > 0 || !waiting.empty();
}

void exec_leave()
{
	if (pid > 0)
		note(running.path.c_str(), "--exec still running, left to finish", nullptr);
	for (const job &j : waiting)
		note(j.path.c_str(), "--exec not run: the run ended first", nullptr);
	waiting.clear();
	pid = -1;
}
