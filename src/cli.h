// cli.h: framecap's command line, and the settings of the run it gives.
#ifndef FRAMECAP_CLI_H
#define FRAMECAP_CLI_H

#include <string>
#include <termios.h>

struct settings {
	bool verbose = false;     // -v: log every packet on standard output
	std::string prefix;       // -p: the directory of the output files
	bool named = false;       // an output name was given
	std::string path;         // ... and the output file: prefix/name, or the name
	bool once = false;        // --once: end at the first TRAILER
	bool each = false;        // --each: every file of the stream, to name.1, name.2...
	bool names = false;       // --names: each file by the name its sender gave
	bool stats = false;       // --stats: a summary on standard error at the end
	bool progress = false;    // --progress: a status line on standard error
	unsigned limit = 3600;    // --limit: seconds a run may take; 0: no limit
	unsigned idle = 0;        // --idle: seconds without a byte that end it; 0: never
	std::string dev;          // --line: the serial line to read; empty: standard input
	speed_t speed = 0;        // --speed: the line's speed for the run; 0: as it is
	bool speed_auto = false;  // --speed auto: the line's speed found from the stream
	bool reconnect = false;   // --reconnect: wait for a line that goes away to come back
	std::string exec;         // --exec: a command for each file that lands whole; empty: none
	bool json = false;        // --json: the log as JSON lines, events besides packets
	bool timestamps = false;  // --timestamps: the time at the start of each line
};

extern settings opt;

// Take the command line into opt. A usage error, --help and --version end
// the process here, before anything else is done.
void options(int argc, char **argv);

#endif
