#pragma once
// Starts user scripts from the media directory's "scripts" folder through the
// installation's event-script wrapper, in child processes nobody waits for;
// and bounds the wait for the scripts the daemon does wait for.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

// Runs `script` (a name inside the media directory's scripts folder, optionally
// followed by inline arguments) with `scriptArgs` split into words. Each extra
// (name, value) pair is put into the script's environment unless the daemon's
// environment already has it, like "NRP_SCRIPT" and "NRP_SCRIPTARGS"; names
// that change how programs load ("LD_*", shell start-up variables) and the
// runner's own are never taken from the pairs.
// Returns the child's process id, or -1 when the name is refused or no child
// could be started.
int RunScript(const std::string& script, const std::string& scriptArgs,
              const std::vector<std::pair<std::string, std::string>>& extraEnv);
int RunScript(const std::string& script, const std::string& scriptArgs);

// True when the script text's first word names a regular file inside
// `scriptsDir`, symbolic links followed; logs why not. Names the runner would
// refuse are refused here too.
bool IsScriptInFolder(const std::string& scriptsDir, const std::string& script);

// RunScript with the scripts folder and the wrapper named by the caller.
int RunScriptFrom(const std::string& scriptsDir, const std::string& wrapper, const std::string& script,
                  const std::string& scriptArgs,
                  const std::vector<std::pair<std::string, std::string>>& extraEnv);

// Splits an argument text at blanks; words wrapped in double or single quotes
// form one argument without their quotes. A group still open at the end is
// dropped, and two blanks in a row give an empty argument.
std::vector<std::string> splitScriptArgs(const std::string& scriptArgs);

// ---- Scripts the daemon waits for ----

using ScriptClock = std::chrono::steady_clock;

// The daemon is stopping: from now on no script it waits for (a plug-in's
// callbacks or commands) is waited for longer than `grace`, counted from now
// for the scripts already running.
void LimitScriptWaits(std::chrono::milliseconds grace);

// Waits for a script started in a process group of its own (`pid` leads it)
// to end, until `deadline` at most, until `stopBy` when one is given (it may
// move while the wait runs), and within the daemon's stop limit. A script
// still running then is ended with its whole group (a moment after SIGTERM,
// SIGKILL) and logged with `name`; false in that case.
bool WaitForScript(pid_t pid, const std::string& name, ScriptClock::time_point deadline,
                   const std::atomic<ScriptClock::time_point>* stopBy = nullptr);
