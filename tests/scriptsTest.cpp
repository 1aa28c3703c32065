// Tests of the script runner: what a script gets, what is refused, how
// failures in the child are reported, and how script arguments are split.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "log.h"
#include "scripts.h"
#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace {

// Descriptor the runner must not hand on to scripts.
constexpr int INHERITABLE_FD = 100;

// A scripts folder and a wrapper that writes what it was given (working
// directory, arguments, environment, whether INHERITABLE_FD is open) to the
// file named by NRP_TEST_OUT, all in the scratch directory.
class ScriptRunnerTest : public LoggedTest {
protected:
    // Order matters here: the base fixture provides the scratch directory that Path() names, and
    // the scripts folder and wrapper must exist before a test calls run().
    void SetUp() override {
        LoggedTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so this check is what
        // stops the rest from running.
        if (HasFatalFailure())
            return;
        scriptsDir = Path("scripts");
        wrapper = Path("eventScript");
        outPath = Path("out");
        ASSERT_EQ(mkdir(scriptsDir.c_str(), 0755), 0);
        // The unnamed stream closes at the end of this statement; a file still open for writing
        // cannot be executed. The 100 in the script must match INHERITABLE_FD.
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "{\n"
                                  "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
                                  "  for arg in \"$@\"; do printf 'arg=[%s]\\n' \"$arg\"; done\n"
                                  "  printf 'NRP_SCRIPT=[%s]\\n' \"$NRP_SCRIPT\"\n"
                                  "  printf 'NRP_SCRIPTARGS=[%s]\\n' \"$NRP_SCRIPTARGS\"\n"
                                  "  printf 'EXTRA=[%s]\\n' \"$EXTRA\"\n"
                                  "  if [ -e /proc/$$/fd/100 ]; then echo inherited; fi\n"
                                  "} > \"$NRP_TEST_OUT\"\n";
        // A file made by ofstream has no execute permission, and without it execvp() would fail.
        ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);

        // dup2() leaves close-on-exec off on the copy, so descriptor 100 would reach the script
        // unless the runner deals with it.
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_EQ(dup2(fd, INHERITABLE_FD), INHERITABLE_FD);
        close(fd);

        LOG_COMMAND.level = LOG_LEVEL_INFO;
    }
    void TearDown() override {
        close(INHERITABLE_FD);
        // One test presets this variable in the test process itself; left set, it would change
        // what later tests see.
        unsetenv("NRP_SCRIPT");
        LoggedTest::TearDown();
    }

    // Runs the script to its end; the text the wrapper wrote, or the exit
    // status as text when the child failed.
    std::string run(const std::string& script, const std::string& args,
                    std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
        // Goes in front because the first of several equal names wins, as
        // VariablesAlreadySetAreKept expects, so extraEnv cannot redirect the output.
        extraEnv.insert(extraEnv.begin(), { "NRP_TEST_OUT", outPath });
        pid_t pid = RunScriptFrom(scriptsDir, wrapper, script, args, extraEnv);
        // A refused script thus comes back as "pid -1", which no expected output matches.
        if (pid <= 0)
            return "pid " + std::to_string(pid);
        int status = 0;
        // The text holds the raw wait status, not the exit code: a child that exits with 1 gives
        // "status 256".
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "status " + std::to_string(status);
        return readFile(outPath);
    }

    // The wrapper prints its folder with `pwd -P`, which resolves symbolic links, so the expected
    // text needs the resolved path too.
    std::string realScriptsDir() {
        char resolved[PATH_MAX];
        return realpath(scriptsDir.c_str(), resolved) ? resolved : scriptsDir;
    }

    std::string scriptsDir, wrapper, outPath;
};

} // namespace

TEST_F(ScriptRunnerTest, WrapperGetsPathArgumentsEnvironmentAndFolder) {
    std::string args = "on \"front porch\" 'x y' z";
    // Words after the script name come before the split arguments, and the double blank adds no
    // empty argument here, though NRP_SCRIPT keeps it. The missing "inherited" line is also
    // checked: the comparison is exact, so an open descriptor 100 would fail it.
    EXPECT_EQ(run("lights.sh  inline", args, { { "EXTRA", "extra value" } }),
              "cwd=" + realScriptsDir() + "\n" +
                  "arg=[" + scriptsDir + "/lights.sh]\n"
                  "arg=[inline]\n"
                  "arg=[on]\n"
                  "arg=[front porch]\n"
                  "arg=[x y]\n"
                  "arg=[z]\n"
                  "NRP_SCRIPT=[lights.sh  inline]\n"
                  "NRP_SCRIPTARGS=[" + args + "]\n"
                  "EXTRA=[extra value]\n");
}

TEST_F(ScriptRunnerTest, VariablesAlreadySetAreKept) {
    // Set in the test process, so the child inherits it; the expected text shows it winning over
    // the script name.
    setenv("NRP_SCRIPT", "preset", 1);
    // Two dots inside a name are no parent folder, so this script is accepted. The caller's
    // NRP_SCRIPTARGS "b" loses to the real arguments "a".
    EXPECT_EQ(run("show..v2.sh", "a", { { "EXTRA", "first" }, { "EXTRA", "second" }, { "NRP_SCRIPTARGS", "b" } }),
              "cwd=" + realScriptsDir() + "\n" +
                  "arg=[" + scriptsDir + "/show..v2.sh]\n"
                  "arg=[a]\n"
                  "NRP_SCRIPT=[preset]\n"
                  "NRP_SCRIPTARGS=[a]\n"
                  "EXTRA=[first]\n");
}

TEST_F(ScriptRunnerTest, LoaderShellAndRunnerVariablesNeverComeFromTheCaller) {
    // Rewriting an existing file keeps its mode, so the wrapper stays executable without another
    // chmod().
    std::ofstream(wrapper) << "#!/bin/sh\nenv > \"$NRP_TEST_OUT\"\n";
    const std::string marker = "caller-supplied";
    // The leading newline lets the first variable be found as "\nNAME=value\n" like the others.
    // LDX shows that the match is on "LD_", not on "LD".
    std::string env = "\n" + run("show.sh", "a",
                          { { "LD_PRELOAD", marker }, { "LD_LIBRARY_PATH", marker }, { "LD_AUDIT", marker },
                            { "BASH_ENV", marker }, { "ENV", marker }, { "BASH_FUNC_ls%%", marker },
                            { "GCONV_PATH", marker }, { "SHELLOPTS", marker }, { "NRP_SCRIPTARGS", marker },
                            { "EXTRA", "kept" }, { "LDX", "kept too" } });
    EXPECT_EQ(env.find(marker), std::string::npos) << env;
    // These checks also catch a run that failed: its short status text holds no marker and would
    // pass the search above.
    EXPECT_NE(env.find("\nEXTRA=kept\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nLDX=kept too\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nNRP_SCRIPTARGS=a\n"), std::string::npos) << env;
}

TEST_F(ScriptRunnerTest, NamesOutsideTheScriptsFolderAreRefused) {
    // "x/.." leads back to the folder itself, "a/../../x" climbs out halfway through, and " x" has
    // nothing before its first blank.
    for (const char* script : { "/etc/x", "../x", "a/../../x", "x/..", "..", "", " x" }) {
        EXPECT_EQ(RunScriptFrom(scriptsDir, wrapper, script, "", {}), -1) << script;
        // The quotes on both sides tie the match to this name, so the line for "../x" cannot pass
        // for another case.
        EXPECT_NE(LogText().find(std::string("Refusing to run script '") + script + "'"), std::string::npos)
            << script;
    }
}

// The child cannot log safely between fork and exec; its failure still
// reaches the daemon's log.
TEST_F(ScriptRunnerTest, ChildFailuresAreLogged) {
    struct Case {
        std::string scriptsDir, wrapper, logged;
    };
    std::string missing = Path("missing");
    for (const Case& c : { Case{ missing, wrapper, "Unable to change directory to " + missing + ": No such file or directory" },
                           Case{ scriptsDir, missing,
                                 "execvp() failed trying to run '" + missing + " " + scriptsDir +
                                     "/x.sh': No such file or directory" } }) {
        pid_t pid = RunScriptFrom(c.scriptsDir, c.wrapper, "x.sh", "", {});
        // The fork succeeds even when the child fails later. Stopping here on -1 matters, since
        // waitpid(-1) would wait for any child.
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
    }
}

// A quote opens a group only at the start of an argument, and only the same kind of quote closes
// it. Outside groups each blank ends one argument, so "a  b" gives an empty one in the middle,
// while a trailing blank adds none.
TEST(SplitScriptArgs, QuotedGroupsAndBlanks) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        { "on \"front porch\" 'x y' z", { "on", "front porch", "x y", "z" } },
        { "a \"b c", { "a" } },              // unclosed group dropped
        { "\" a b", { "a", "b" } },          // a lone quote opens nothing
        { "a  b", { "a", "", "b" } },        // double blank: empty argument
        { "\"a  b\"", { "a  b" } },          // blanks inside a group kept
        { "\"x\" \"\"", { "x", "" } },       // one-word groups, empty group
        { "'it\"s' \"a 'b' c\"", { "it\"s", "a 'b' c" } },
        { "mid\"quote x'", { "mid\"quote", "x'" } },
        { "a ", { "a" } },
        { "", {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitScriptArgs(c.text), c.args) << c.text;
}

// ---------------------------------------------------------------- waiting for scripts

namespace {

// A script in a process group of its own that starts a child, notes both
// process ids, then runs until the test ends it (or `forSeconds` pass).
class WaitedScriptTest : public LoggedTest {
protected:
    // The ids are written to a side file and renamed, so a reader finds both or no file at all.
    // The final `wait` keeps the shell alive as long as its child sleeps.
    pid_t Start(int forSeconds) {
        SpawnOptions options;
        options.ownGroup = true;
        std::string script = "sleep " + std::to_string(forSeconds) + " & echo $$ $! > " + Path("pids") +
                             ".new && mv " + Path("pids") + ".new " + Path("pids") + "; wait";
        return spawnProgram({ "/bin/sh", "-c", script }, options);
    }

    // The script's child, once the script has noted it.
    pid_t Child() {
        // For "412 413\n" the text after the blank gives 413. If the file never appears, the
        // expectation fails and the result is 0.
        EXPECT_TRUE(eventually([this] { return !readFile(Path("pids")).empty(); }));
        std::string text = readFile(Path("pids"));
        return static_cast<pid_t>(atoi(text.substr(text.find(' ') + 1).c_str()));
    }

    // Gone, or a zombie nobody reaped yet.
    static bool Ended(pid_t pid) {
        // Signal 0 only asks whether the process exists; any error but ESRCH means that it does.
        if (kill(pid, 0) != 0)
            return errno == ESRCH;
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The state letter stands two places after the last ')', as in "413 (sleep) Z". Searching
        // from the end copes with a program name that holds a parenthesis.
        size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
    }
};

} // namespace

TEST_F(WaitedScriptTest, AScriptThatEndsInTimeIsReaped) {
    pid_t pid = Start(0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForScript(pid, "quick", ScriptClock::now() + std::chrono::seconds(60)));
    // -1 means there is no such child left; 0 would mean still running, and the pid itself a
    // zombie left behind.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped by the wait";
    EXPECT_EQ(LogText(), "");
}

TEST_F(WaitedScriptTest, AScriptPastItsDeadlineIsEndedWithWhatItStarted) {
    pid_t pid = Start(600);
    ASSERT_GT(pid, 0);
    // Waiting for the ids first makes sure the child exists before the 200 ms start to count.
    pid_t child = Child();
    EXPECT_FALSE(WaitForScript(pid, "endless", ScriptClock::now() + std::chrono::milliseconds(200)));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped by the wait";
    // The grandchild is not ours to reap and may disappear a little later than the script, hence
    // the polling.
    EXPECT_TRUE(eventually([&] { return Ended(child); })) << "the script's own child is ended too";
    EXPECT_NE(LogText().find("Script endless (process " + std::to_string(pid) + ") is still running; ending it"),
              std::string::npos)
        << LogText();
}

TEST_F(WaitedScriptTest, AStopLimitSetDuringTheWaitEndsIt) {
    pid_t pid = Start(600);
    ASSERT_GT(pid, 0);
    Child();
    // Both limits start at the far end of the clock, so only the store below can end the wait.
    std::atomic<ScriptClock::time_point> stopBy{ ScriptClock::time_point::max() };
    // WaitForScript's false becomes 0 and true 1, so -1 would show that no result was stored.
    std::atomic<int> result{ -1 };
    std::thread waiter([&] { result = WaitForScript(pid, "stopped", ScriptClock::time_point::max(), &stopBy); });
    // This may land before the waiter first looks or in the middle of its wait; either way the
    // script must be ended.
    stopBy = ScriptClock::now();
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Ended(pid));
}
