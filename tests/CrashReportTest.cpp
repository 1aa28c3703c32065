// The crash report's helper work: the crash log never reuses what is planted
// at its path, gdb runs from an argument vector and is killed in time with
// its children, the archive folder is pruned and checked by its archives
// alone, and the settings copy loses every secret.

#include "CrashReport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/TestFiles.h"
#include "support/TestTime.h"

namespace fs = std::filesystem;

namespace {

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
    // The kernel removes this entry once the process has been reaped, so an empty read means it is
    // gone.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return false;
    // The state letter follows the command name in parentheses, and that name may itself contain
    // ')', hence the search from the end. In "12 (sh) S 1" the last ')' is at 6 and the state at
    // 8.
    char state = stat[stat.rfind(')') + 2];
    return state != 'Z' && state != 'X';
}

void writeText(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller goes on.
    std::ofstream(path) << text;
}

using CrashLogTest = LoggedTest;

TEST_F(CrashLogTest, IsCreatedAnewWithMode0600WhateverWasThere) {
    const std::string victim = Path("victim");
    struct Case {
        const char* what;
        // Returns void because ASSERT_EQ can be used only in functions that return nothing.
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        { "nothing", [](const std::string&) {} },
        { "an old crash log", [](const std::string& path) { writeText(path, "old trace\n"); } },
        { "a link to another file",
          [&](const std::string& path) { ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0); } },
        { "a dangling link", [&](const std::string& path) { ASSERT_EQ(symlink(Path("gone").c_str(), path.c_str()), 0); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, so that damage done through a planted link shows in the
        // case that caused it.
        writeText(victim, "untouched\n");
        const std::string crashLog = Path("nrpd_crash.log");
        c.plant(crashLog);
        int fd = openNewCrashLog(crashLog.c_str());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "new\n", 4), 4);
        close(fd);

        struct stat info;
        // lstat does not follow links: a planted link left in place would show up as a link, where
        // stat would describe its target.
        ASSERT_EQ(lstat(crashLog.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // An old file that was merely truncated would keep the mode it was planted with.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(readFile(crashLog), "new\n");
        EXPECT_EQ(readFile(victim), "untouched\n");
        // Opening through the dangling link with creation allowed would have made this file.
        EXPECT_FALSE(fs::exists(Path("gone")));
        // The next case plants at the same path, and symlink fails when something already exists
        // there.
        unlink(crashLog.c_str());
    }
}

TEST_F(CrashLogTest, SecretNamedSettingsAreEmptiedInTheCopy) {
    // The setting's name decides, not its value: HostName keeps the value "Password". Quotes and
    // '=' around a secret's name are dropped and the line is rewritten in one form, with a newline
    // even if the input had none. Other lines are copied as they are.
    const struct {
        const char* line;
        const char* copied;
    } cases[] = {
        { "MQTTPassword = \"hunter2\"\n", "MQTTPassword = \"\"\n" },
        { "  \"MQTTPassword\"=\"hunter2\"\n", "MQTTPassword = \"\"\n" },
        { "==ServiceToken== \"abc\"\n", "ServiceToken = \"\"\n" },
        { "WeatherApiKey = \"k\"", "WeatherApiKey = \"\"\n" },
        { "ClientSecret = \"s\"\n", "ClientSecret = \"\"\n" },
        { "MQTTUsername = \"show\"\n", "MQTTUsername = \"show\"\n" },
        { "HostName = \"Password\"\n", "HostName = \"Password\"\n" },
        { "no separator here\n", "no separator here\n" },
        { "\n", "\n" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(settingsWithoutSecrets(c.line), c.copied) << c.line;
    // A secret between two plain settings: its neighbours keep their text and order.
    EXPECT_EQ(settingsWithoutSecrets("A = \"1\"\nMQTTPassword = \"p\"\nB = \"2\"\n"),
              "A = \"1\"\nMQTTPassword = \"\"\nB = \"2\"\n");
}

// gdb stand-ins first on PATH for the length of a test.
class DebuggerTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        savedPath = getenv("PATH");
        setenv("PATH", (Dir() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so later tests would otherwise still
        // search this test's folder.
        setenv("PATH", savedPath.c_str(), 1);
        LoggedTest::TearDown();
    }
    void stub(const std::string& body) {
        const std::string path = Path("gdb");
        // The script records its arguments one per line, starts a background child that sleeps,
        // and notes the child's pid ($!) and its own ($$) before running `body`. An exec in `body`
        // keeps the pid, so gdb.pid stays right.
        writeText(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Path("args") + "'\nsleep 600 &\necho $! > '" +
                            Path("child.pid") + "'\necho $$ > '" + Path("gdb.pid") + "'\n" + body);
        // A file written through a stream has no execute permission, and without it the script
        // could not be started as gdb.
        chmod(path.c_str(), 0755);
    }
    pid_t pidIn(const char* name) { return atoi(readFile(Path(name)).c_str()); }

    std::string savedPath;
};

TEST_F(DebuggerTest, HangingDebuggerAndItsChildAreKilledInTime) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        const char* body;
        bool endsByItself;
    } cases[] = {
        // Stuck waiting for its child: killing the child lets it finish.
        { "waits for its child", "echo traced\nwait\n", true },
        // Stuck by itself: only the second limit ends it.
        { "hangs itself", "echo traced\nexec sleep 600\n", false },
    };
    const DebuggerLimits limits{ milliseconds(300), milliseconds(3000) };
    // Shell characters in the program's path reach gdb as one argument.
    const std::string program = Path("my program $(touch pwned); `touch pwned`");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stub(c.body);
        auto started = std::chrono::steady_clock::now();
        // This process stands for the one traced: it gets the SIGCONT that
        // follows a debugger killed in time.
        const std::string traced = std::to_string(getpid());
        EXPECT_EQ(traceWithDebugger(program, traced, Path("crash.log"), limits), c.endsByItself);
        auto took = std::chrono::steady_clock::now() - started;

        EXPECT_GE(took, c.endsByItself ? limits.childrenAfter : limits.debuggerAfter);
        // Killed, not finished: the stand-in alone would take 600 s.
        EXPECT_LT(took, std::chrono::seconds(300));
        // A killed process may take a moment to disappear, so the check is repeated; alive()
        // already counts a zombie as gone.
        for (const char* name : { "gdb.pid", "child.pid" }) {
            pid_t pid = pidIn(name);
            EXPECT_TRUE(eventually([pid] { return !alive(pid); })) << name;
        }
        // Output written before the kill must survive it. Both cases use the same path, so the
        // exact match also shows that the second trace replaces the first instead of being
        // appended.
        EXPECT_EQ(readFile(Path("crash.log")), "traced\n");
        // Each command after -ex must arrive as one argument despite its spaces; a split one would
        // show as extra lines here.
        EXPECT_EQ(readFile(Path("args")), "--batch\n-n\n-ex\nthread apply all bt\n-ex\ninfo threads\n-ex\nbt\n-ex\n"
                                          "detach\n" + program + "\n" + traced + "\n");
        EXPECT_FALSE(fs::exists(Path("pwned")));
    }
}

// A media directory with a crashes folder and a crash log to pack.
class ArchiveTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        writeText(Path("crash.log"), "a trace\n");
    }
    CrashArchiveRequest request(const std::string& media) {
        fs::create_directories(media + "/crashes");
        CrashArchiveRequest request;
        request.mediaDir = media;
        request.crashLog = Path("crash.log");
        request.shareLevel = 1;
        request.version = "9.9";
        // The tests hand this same value to aged(), so a file's age relative to the request is
        // exact however long the set-up takes.
        request.now = time(nullptr);
        return request;
    }
    // A file aged `age` seconds before `now`.
    static void aged(const std::string& path, time_t now, time_t age) {
        writeText(path, "PK");
        // Set after the write, which would otherwise leave the current time as modification time.
        // The two entries are access and modification time.
        struct timespec times[2] = { { now - age, 0 }, { now - age, 0 } };
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    static std::vector<std::string> names(const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(ArchiveTest, PruningRemovesOnlyTheFirstArchivesByName) {
    CrashArchiveRequest req = request(Path("media"));
    const std::string crashes = req.mediaDir + "/crashes";
    std::vector<std::string> archives;
    for (int day = 1; day <= 12; day++) {
        // The day is padded to two digits so that name order equals date order; unpadded, "10"
        // would sort before "2".
        archives.push_back("nrp-Linux-1.0-2020-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                           "_00-00-00.zip");
        // All twelve get the same age, so the name alone can decide which go, and an hour is old
        // enough not to stop the new report.
        aged(crashes + "/" + archives.back(), req.now, 3600);
    }
    // Named like archives and first in sorted order, but not archive files.
    writeText(Path("victim"), "untouched\n");
    ASSERT_EQ(symlink(Path("victim").c_str(), (crashes + "/nrp-0-link.zip").c_str()), 0);
    fs::create_directory(crashes + "/nrp-0-folder.zip");
    aged(crashes + "/notes.txt", req.now, 3600);

    std::string archive = packCrashArchive(req);
    ASSERT_FALSE(archive.empty()) << LogText();

    // Days 01 and 02 are gone: of twelve old archives ten remain, and the new one joins them as
    // the eleventh.
    std::vector<std::string> expected(archives.begin() + 2, archives.end());
    expected.push_back(fs::path(archive).filename());
    for (const char* other : { "notes.txt", "nrp-0-folder.zip", "nrp-0-link.zip" })
        expected.push_back(other);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(crashes), expected);
    EXPECT_EQ(readFile(Path("victim")), "untouched\n");
}

TEST_F(ArchiveTest, OnlyAnArchiveUnderAMinuteOldStopsTheReport) {
    // The ages 59 and 61 lie on either side of the one-minute limit. The remaining entries are
    // fresh but are no archives, by name or by file type, so they must not hold back a report.
    const struct {
        const char* what;
        const char* name;
        time_t age;
        bool packs;
    } cases[] = {
        { "archive 59 s old", "nrp-Linux-1.0-2020-01-01_00-00-00.zip", 59, false },
        { "archive 61 s old", "nrp-Linux-1.0-2020-01-01_00-00-00.zip", 61, true },
        { "fresh other file", "notes.txt", 0, true },
        { "fresh other zip", "backup.zip", 0, true },
        { "fresh folder named like an archive", "nrp-folder.zip/", 0, true },
        { "fresh link named like an archive", "nrp-link.zip@", 0, true },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own media folder; in a shared one, the archive packed by one case
        // would be seconds old and stop the next.
        CrashArchiveRequest req = request(Path("media" + std::to_string(index++)));
        std::string planted = req.mediaDir + "/crashes/" + c.name;
        // The last character of the name selects what is planted: '/' a folder, '@' a link,
        // anything else a regular file. `age` applies to regular files alone.
        if (planted.back() == '/') {
            fs::create_directory(planted);
        } else if (planted.back() == '@') {
            planted.pop_back();
            // The link's target is a regular file written moments ago, so a check that followed
            // links would take it for a fresh archive.
            ASSERT_EQ(symlink(Path("crash.log").c_str(), planted.c_str()), 0);
        } else {
            aged(planted, req.now, c.age);
        }
        std::string archive = packCrashArchive(req);
        EXPECT_EQ(!archive.empty(), c.packs);
        if (c.packs) {
            EXPECT_TRUE(fs::is_regular_file(archive));
            // rfind with position 0 compares at the start alone, which makes this a prefix test;
            // 9.9 is the version given in the request.
            EXPECT_EQ(fs::path(archive).filename().string().rfind("nrp-Linux-9.9-", 0), 0u) << archive;
        }
        std::vector<std::string> messages = LogMessages();
        bool refused = std::find(messages.begin(), messages.end(),
                                 "Very recent crash report found, not uploading") != messages.end();
        EXPECT_EQ(refused, !c.packs);
        // The log starts empty for the next case; otherwise the refusal logged for the 59 s
        // archive would be found again in the 61 s case.
        SetLogFile("");
        unlink(LogPath().c_str());
        SetLogFile(LogPath().c_str());
    }
}

} // namespace
