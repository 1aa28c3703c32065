#pragma once
// What the benchmark programs share: shell steps, CPU clocks, and running
// again from a scratch installation root.

#include <ctime>
#include <initializer_list>
#include <string>

// True when the shell command exits 0.
bool runShell(const std::string& command);

// Seconds of CPU time on `clock` (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID).
double cpuSeconds(clockid_t clock);

// The settings store takes the media directory from the installation root the
// program runs from, so a benchmark runs again from a scratch root below
// /var/tmp holding its own copy, nrpcore and the output plug-ins (from
// <build>/src), the settings description and the media folders named (below
// media/). `marker` is set in the environment of that run, which tells the
// program it is there; answers its exit status and removes the root.
int runFromScratchRoot(char** argv, const std::string& marker, std::initializer_list<const char*> mediaFolders);
