// harness.h: the tools the tests are built with, each in a file of its own:
// the programs run as a user would (proc.h), what /proc says of them
// (procfs.h), serial lines (lines.h), files (files.h), streams built by
// hand with what framecap is expected to say of them (streams.h), and its
// --json log read back (jsonl.h).
#pragma once

#include "files.h"
#include "jsonl.h"
#include "lines.h"
#include "proc.h"
#include "procfs.h"
#include "streams.h"
