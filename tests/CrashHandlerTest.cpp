// The crash handler without its helper programs: a report asked for by
// signal returns to the caller, a fatal one ends the process with status 255,
// also when the crash is a stack overflow. The crash log goes to a private /tmp.

#include "CrashHandler.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "support/TestFiles.h"
#include "support/TestMountNamespace.h"

namespace {

TEST(CrashHandlerTest, RequestedReportUsesOwnBacktraceAndReturns) {
    std::string crashLog;
    std::string log;
    struct stat info = {};
    std::string failure = runWithPrivateRunAndTmp([&] {
        // The private /tmp hides the scratch folders, so the log goes to /run.
        SetLogFile("/run/test.log");
        handleCrash(SIGUSR1);
        SetLogFile("");
        crashLog = readFile(CRASH_LOG_PATH);
        log = readFile("/run/test.log");
        lstat(CRASH_LOG_PATH, &info);
    });
    if (!failure.empty())
        GTEST_SKIP() << failure;

    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // One indented line per frame, this very handler among them.
    EXPECT_NE(crashLog.find("  "), std::string::npos);
    EXPECT_NE(crashLog.find("handleCrash"), std::string::npos) << crashLog;
    EXPECT_EQ(log.rfind("Crash handler called:  10\n", 0), 0u) << log;
    EXPECT_NE(log.find(crashLog), std::string::npos) << log;
}

// Deep enough to use up any thread's stack.
int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = (char)depth;
    if (depth < 0)
        return 0;
    return recurse(depth + 1) + frame[0];
}

// A private /tmp for the crash log of the process a death test starts.
void privateTmp() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        _exit(3);
}

TEST(CrashHandlerDeathTest, StackOverflowIsReportedAndEndsWith255) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            privateTmp();
            SetLogFile("stderr");
            setupExceptionHandlers();
            recurse(0);
        },
        testing::ExitedWithCode(255), "Crash handler called:  11\n(.|\n)*handleCrash");
}

} // namespace
