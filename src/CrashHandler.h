#pragma once
// What the daemon does when it crashes, and the usage-statistics trigger of
// its periodic work.

#include <string>

// First call: installs the crash handler for SIGFPE, SIGILL, SIGBUS and
// SIGSEGV and has the kernel reap child processes; a second call restores the
// saved handlers. False on any failure, after logging.
bool setupExceptionHandlers();

// A fatal signal: one line in the log, then exit status 255.
void handleCrash(int signal);

// Called from the main loop's periodic work; the statistics report is not
// published by this system yet.
void PublishStatsBackground(std::string reason);
