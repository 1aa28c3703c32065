#pragma once
// The parts of a crash report that need a process of their own: the
// debugger's traces of every thread, and the archive of the crash log with the
// configuration and logs, sent to the crash-collection endpoint. The crash
// handler may only make async-signal-safe calls, so it runs these in the
// daemon's own program started in helper mode.

#include <chrono>
#include <ctime>
#include <string>

// Where the crash log is kept.
constexpr const char* CRASH_LOG_PATH = "/tmp/nrpd_crash.log";
// The first argument that starts the daemon's program in helper mode.
constexpr const char* CRASH_HELPER_OPTION = "--crash-helper";
// Helper-mode commands, the word after CRASH_HELPER_OPTION.
constexpr const char* CRASH_HELPER_TRACE = "trace";
constexpr const char* CRASH_HELPER_ARCHIVE = "archive";
// At most this many archives stay in the crashes folder before a new one is added.
constexpr size_t MAX_CRASH_ARCHIVES = 10;

// Removes `path` and creates it anew for writing with mode 0600. Whatever is
// planted there in between (a link, a file) makes it fail instead of being
// followed or reused. The descriptor, or -1. Async-signal-safe.
int openNewCrashLog(const char* path);

struct DebuggerLimits {
    // A debugger stuck on a child of its own gets that child killed after this.
    std::chrono::milliseconds childrenAfter{ std::chrono::seconds(10) };
    // After this the debugger and everything it started are killed.
    std::chrono::milliseconds debuggerAfter{ std::chrono::seconds(20) };
};

// Runs gdb (found through PATH) on process `pid` of program `program`, its
// output going into a new crash log at `crashLog`. True when the debugger
// ended by itself within the limits.
bool traceWithDebugger(const std::string& program, const std::string& pid, const std::string& crashLog,
                       const DebuggerLimits& limits = {});

struct CrashArchiveRequest {
    std::string mediaDir;
    std::string crashLog;
    // "ShareCrashData": 1 the crash log; 2 also the settings; 3 also the
    // configuration, temporary files, logs and playlists.
    int shareLevel = 0;
    std::string version;
    time_t now = 0;
};

// Keeps the media directory's crashes folder to MAX_CRASH_ARCHIVES archives
// (the first by name go) and packs a new archive, unless an archive there is
// under a minute old. The new archive's path, or empty.
std::string packCrashArchive(const CrashArchiveRequest& request);

// Posts the archive as the form field "userfile" to `endpoint`, which must be
// an HTTPS address whose certificate and host name check out; the transfer is
// bounded in time. False, after logging, when nothing was delivered.
bool uploadCrashArchive(const std::string& archive, const std::string& endpoint);

// A settings file text with the value of every secret-named setting emptied.
std::string settingsWithoutSecrets(const std::string& text);

// Helper mode: `argv[0]` is the command word after CRASH_HELPER_OPTION.
// Returns the exit status.
int runCrashHelper(int argc, char** argv);
