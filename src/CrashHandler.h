#pragma once
// What the daemon does when it crashes or is asked for a crash report: a
// trace of every thread in the log and the crash log, then an archive for
// the crash-collection endpoint, made by the daemon's program in helper mode.

#include <string>

#include "CrashReport.h"

// First call: installs the crash handler for SIGFPE, SIGILL, SIGBUS and
// SIGSEGV (on an alternate stack, so a stack overflow is reported too) and
// has the kernel reap child processes; a second call restores the saved
// handlers. False on any failure, after logging.
bool setupExceptionHandlers();

// Prepares what the handler needs and may not build once a signal arrived:
// the program's path and pid, the helper's argument vectors, "ShareCrashData"
// and the endpoint. Call it once the process has its final pid and again
// whenever those settings may have changed; it rebuilds only what differs.
void PrepareCrashReports(const std::string& crashLog = CRASH_LOG_PATH);

// The crash report. SIGQUIT and SIGUSR1 ask for one from a running daemon
// and return afterwards; every other signal ends the process with status 255.
// Async-signal-safe.
void handleCrash(int signal);
