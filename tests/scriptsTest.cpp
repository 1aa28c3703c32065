#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "scripts.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Descriptor the runner must not hand on to scripts.
constexpr int INHERITABLE_FD = 100;

// A scripts folder and a wrapper that writes what it was given (working
// directory, arguments, environment, whether INHERITABLE_FD is open) to the
// file named by NRP_TEST_OUT. Log lines go to a file of their own.
class ScriptRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nrpscriptsXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        scriptsDir = root + "/scripts";
        wrapper = root + "/eventScript";
        outPath = root + "/out";
        logPath = root + "/log";
        ASSERT_EQ(mkdir(scriptsDir.c_str(), 0755), 0);
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "{\n"
                                  "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
                                  "  for arg in \"$@\"; do printf 'arg=[%s]\\n' \"$arg\"; done\n"
                                  "  printf 'NRP_SCRIPT=[%s]\\n' \"$NRP_SCRIPT\"\n"
                                  "  printf 'NRP_SCRIPTARGS=[%s]\\n' \"$NRP_SCRIPTARGS\"\n"
                                  "  printf 'EXTRA=[%s]\\n' \"$EXTRA\"\n"
                                  "  if [ -e /proc/$$/fd/100 ]; then echo inherited; fi\n"
                                  "} > \"$NRP_TEST_OUT\"\n";
        ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);

        int fd = open("/dev/null", O_RDONLY);
        ASSERT_EQ(dup2(fd, INHERITABLE_FD), INHERITABLE_FD);
        close(fd);

        SetLogFile(logPath.c_str(), false);
        LOG_COMMAND.level = LOG_LEVEL_INFO;
    }
    void TearDown() override {
        SetLogFile("", false);
        close(INHERITABLE_FD);
        unsetenv("NRP_SCRIPT");
        std::filesystem::remove_all(root);
    }

    // Runs the script to its end; the text the wrapper wrote, or the exit
    // status as text when the child failed.
    std::string run(const std::string& script, const std::string& args,
                    std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
        extraEnv.insert(extraEnv.begin(), { "NRP_TEST_OUT", outPath });
        pid_t pid = RunScriptFrom(scriptsDir, wrapper, script, args, extraEnv);
        if (pid <= 0)
            return "pid " + std::to_string(pid);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "status " + std::to_string(status);
        return readFile(outPath);
    }

    std::string realScriptsDir() {
        char resolved[PATH_MAX];
        return realpath(scriptsDir.c_str(), resolved) ? resolved : scriptsDir;
    }

    std::string root, scriptsDir, wrapper, outPath, logPath;
};

} // namespace

TEST_F(ScriptRunnerTest, WrapperGetsPathArgumentsEnvironmentAndFolder) {
    std::string args = "on \"front porch\" 'x y' z";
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
    setenv("NRP_SCRIPT", "preset", 1);
    EXPECT_EQ(run("show..v2.sh", "a", { { "EXTRA", "first" }, { "EXTRA", "second" }, { "NRP_SCRIPTARGS", "b" } }),
              "cwd=" + realScriptsDir() + "\n" +
                  "arg=[" + scriptsDir + "/show..v2.sh]\n"
                  "arg=[a]\n"
                  "NRP_SCRIPT=[preset]\n"
                  "NRP_SCRIPTARGS=[a]\n"
                  "EXTRA=[first]\n");
}

TEST_F(ScriptRunnerTest, NamesOutsideTheScriptsFolderAreRefused) {
    for (const char* script : { "/etc/x", "../x", "a/../../x", "x/..", "..", "", " x" }) {
        EXPECT_EQ(RunScriptFrom(scriptsDir, wrapper, script, "", {}), -1) << script;
        EXPECT_NE(readFile(logPath).find(std::string("Refusing to run script '") + script + "'"), std::string::npos)
            << script;
    }
}

// The child cannot log safely between fork and exec; its failure still
// reaches the daemon's log.
TEST_F(ScriptRunnerTest, ChildFailuresAreLogged) {
    struct Case {
        std::string scriptsDir, wrapper, logged;
    };
    std::string missing = root + "/missing";
    for (const Case& c : { Case{ missing, wrapper, "Unable to change directory to " + missing + ": No such file or directory" },
                           Case{ scriptsDir, missing,
                                 "execvp() failed trying to run '" + missing + " " + scriptsDir +
                                     "/x.sh': No such file or directory" } }) {
        pid_t pid = RunScriptFrom(c.scriptsDir, c.wrapper, "x.sh", "", {});
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(readFile(logPath).find(c.logged), std::string::npos) << readFile(logPath);
    }
}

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
