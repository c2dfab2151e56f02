// cli.h: framecap's command line and the capture settings it gives.
#ifndef FRAMECAP_CLI_H
#define FRAMECAP_CLI_H

#include <string>
#include <termios.h>

extern bool verbose;         // -v: log every packet on standard output
extern std::string prefix;   // -p: the directory of the output files
extern bool once;            // --once: end at the first TRAILER
extern bool each;            // --each: every file of the stream, to name.1, name.2...
extern bool stats;           // --stats: a summary on standard error at the end
extern unsigned limit;       // --limit: seconds a run may take; 0: no limit
extern unsigned idle_after;  // --idle: seconds without a byte that end it; 0: never
extern bool progress;        // --progress: a status line on standard error
extern std::string dev;      // --line: the serial line to read; empty: standard input
extern speed_t speed;        // --speed: the line's speed for the run; 0: as it is
extern bool speed_auto;      // --speed auto: the line's speed found from the stream
extern bool names;           // --names: each file by the name its sender gave
extern bool reconnect;       // --reconnect: wait for a line that goes away to come back

// Take the command line. Returns whether it names an output file, and then
// its path in name.
bool options(int argc, char **argv, std::string &name);

#endif
