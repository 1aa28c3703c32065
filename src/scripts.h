#pragma once
// Starts user scripts from the media directory's "scripts" folder through the
// installation's event-script wrapper, in child processes nobody waits for.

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
