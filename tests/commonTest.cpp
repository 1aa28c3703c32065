// Tests of the time, date and file helpers.

#include "common.h"

#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log.h"
#include "support/TestFiles.h"

namespace {

// ---- Time and dates -------------------------------------------------------

TEST(GetTimeTest, MicrosecondsAndMillisecondsAgreeWithTheWallClock) {
    int64_t before = int64_t(time(nullptr));
    int64_t us = GetTime();
    int64_t ms = GetTimeMS();
    int64_t usAfter = GetTime();
    int64_t after = int64_t(time(nullptr));
    // time() may lag the precise clock by up to a second (coarse clock source).
    EXPECT_GE(us / 1000000, before - 1);
    EXPECT_LE(us / 1000000, after + 1);
    // The same clock in milliseconds: between the readings either side.
    EXPECT_GE(ms, us / 1000);
    EXPECT_LE(ms, usAfter / 1000);
}

TEST(DateStrToIntTest, AcceptsOnlyTheFullFormat) {
    EXPECT_EQ(DateStrToInt(nullptr), 0);
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        { "2024-12-31", 20241231 },
        { "2024-02-30", 20240230 },  // the calendar is not checked
        { "2024-2-3", 0 },
        { "2024-12-311", 0 },
        { "2024/12/31", 0 },
        { "", 0 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateStrToInt(c.text), c.expected) << c.text;
    }
}

TEST(DateInRangeTest, FullYearlessAndDayOnlyLimits) {
    const struct {
        int date, start, end;
        bool expected;
    } cases[] = {
        // Limits 0 and 0 admit everything.
        { 20240101, 0, 0, true },
        { 19991231, 0, 0, true },
        // Full dates.
        { 20240101, 20231201, 20240131, true },
        { 20240201, 20231201, 20240131, false },
        { 20231130, 20231201, 20240131, false },
        // Year-less, within one year and over the new year.
        { 20240615, 601, 630, true },
        { 20240701, 601, 630, false },
        { 20240105, 1220, 110, true },
        { 20231225, 1220, 110, true },
        { 20240615, 1220, 110, false },
        // A start with a year and an end without one compare as 101..1231.
        { 20250315, 20240101, 1231, true },
        // Day-only, over a month end.
        { 20240328, 25, 5, true },
        { 20240403, 25, 5, true },
        { 20240310, 25, 5, false },
        { 20240310, 5, 15, true },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateInRange(c.date, c.start, c.end), c.expected)
            << c.date << " in " << c.start << ".." << c.end;
    }
}

TEST(DateInRangeTest, TimeValueUsesTheLocalDate) {
    struct tm local = {};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 5;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    time_t when = mktime(&local);
    EXPECT_TRUE(DateInRange(when, 1220, 110));
    EXPECT_FALSE(DateInRange(when, 20240106, 20240110));
}

TEST(GetCurrentDateIntTest, MatchesTheFormattedLocalDate) {
    // Read on both sides of the formatted date so a midnight in between
    // cannot fail the test.
    int before = GetCurrentDateInt();
    std::string text = GetDateStr("%Y%m%d");
    int after = GetCurrentDateInt();
    EXPECT_TRUE(text == std::to_string(before) || text == std::to_string(after)) << text;
    EXPECT_GT(GetCurrentDateInt(1), before);
    EXPECT_LT(GetCurrentDateInt(-1), after);
    EXPECT_TRUE(CurrentDateInRange(0, 0));
    EXPECT_TRUE(CurrentDateInRange(1, 31));
}

TEST(secondsToTimeTest, FormatsMinutesHoursAndDays) {
    const struct {
        int seconds;
        const char* expected;
    } cases[] = {
        { 0, "00:00" },
        { 59, "00:59" },
        { 3600, "60:00" },
        { 3601, "01:00:01" },
        { 86400, "24:00:00" },
        { 90061, "1 day, 01:01:01" },
        { 172805, "2 days, 00:05" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secondsToTime(c.seconds), c.expected) << c.seconds;
    }
}

// ---- Files ----------------------------------------------------------------

class CommonFilesTest : public LoggedTest {
protected:
    // Names in the scratch directory other than the log.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        DIR* d = opendir(Dir().c_str());
        while (struct dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "test.log") {
                names.push_back(name);
            }
        }
        closedir(d);
        return names;
    }

    static mode_t Mode(const std::string& path) {
        struct stat info = {};
        stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
};

TEST_F(CommonFilesTest, ExistenceOfFilesAndDirectories) {
    std::string file = Path("file");
    ASSERT_TRUE(Touch(file));
    EXPECT_TRUE(FileExists(file));
    EXPECT_TRUE(FileExists(Dir()));
    EXPECT_TRUE(FileExists(Dir().c_str()));
    EXPECT_FALSE(FileExists(Path("missing")));
    EXPECT_TRUE(DirectoryExists(Dir()));
    EXPECT_FALSE(DirectoryExists(file));
    EXPECT_FALSE(DirectoryExists(Path("missing").c_str()));
}

TEST_F(CommonFilesTest, TouchKeepsContentsAndFailsInAMissingDirectory) {
    std::string file = Path("file");
    ASSERT_TRUE(PutFileContents(file, "kept"));
    EXPECT_TRUE(Touch(file));
    EXPECT_EQ(GetFileContents(file), "kept");
    EXPECT_FALSE(Touch(Path("missing/file")));
}

TEST_F(CommonFilesTest, GetFileContentsDropsTrailingZerosOnly) {
    const struct {
        std::string stored;
        std::string expected;
    } cases[] = {
        { std::string("abc\0\0", 5), "abc" },
        { std::string("a\0b\0", 4), std::string("a\0b", 3) },
        { std::string("\0\0", 2), std::string("\0", 1) },
        { "", "" },
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(PutFileContents(Path("file"), c.stored));
        EXPECT_EQ(GetFileContents(Path("file")), c.expected);
    }
    EXPECT_EQ(GetFileContents(Path("missing")), "");
    EXPECT_EQ(GetFileContents(Dir()), "");
}

TEST_F(CommonFilesTest, GetFileContentsReadsFilesThatReportNoSize) {
    EXPECT_NE(GetFileContents("/proc/self/status").find("Pid:"), std::string::npos);
}

TEST_F(CommonFilesTest, OnlyRegularFilesUpToTheSizeLimitAreRead) {
    // A FIFO without a writer would block the reader, /dev/zero never ends,
    // and a sparse file just over the limit would cost its size in memory.
    std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string zero = Path("zero");
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    std::string huge = Path("huge");
    ASSERT_TRUE(Touch(huge));
    ASSERT_EQ(truncate(huge.c_str(), off_t(MAX_READ_FILE_SIZE) + 1), 0);
    std::string limit = Path("limit");
    ASSERT_TRUE(Touch(limit));
    ASSERT_EQ(truncate(limit.c_str(), off_t(MAX_READ_FILE_SIZE)), 0);

    std::string contents = "stale";
    for (const std::string& path : { fifo, zero, huge, Dir() }) {
        EXPECT_FALSE(ReadFileContents(path, contents)) << path;
        EXPECT_EQ(contents, "") << path;
        EXPECT_EQ(GetFileContents(path), "") << path;
        EXPECT_NE(LogText().find("Not reading " + path + ": "), std::string::npos) << path << "\n" << LogText();
    }
    EXPECT_TRUE(ReadFileContents(limit, contents));
    EXPECT_EQ(contents.size(), MAX_READ_FILE_SIZE);
    EXPECT_FALSE(ReadFileContents(Path("missing"), contents));
}

TEST_F(CommonFilesTest, PutFileContentsWritesWithGroupWritableMode) {
    std::string file = Path("file");
    std::string big(100000, 'x');
    ASSERT_TRUE(PutFileContents(file, big));
    EXPECT_EQ(GetFileContents(file), big);
    EXPECT_EQ(Mode(file), mode_t(0664));
    EXPECT_EQ(Entries(), std::vector<std::string>{ "file" });
}

TEST_F(CommonFilesTest, PutFileContentsReplacesTheTargetInOneStep) {
    std::string file = Path("file");
    ASSERT_TRUE(PutFileContents(file, "old contents"));
    // A reader that opened the old file keeps reading the old, whole file:
    // the new one is a different file renamed over it, not a truncation.
    int reader = open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(PutFileContents(file, "new"));
    char buffer[32] = {};
    EXPECT_EQ(read(reader, buffer, sizeof(buffer) - 1), 12);
    EXPECT_STREQ(buffer, "old contents");
    close(reader);
    EXPECT_EQ(GetFileContents(file), "new");
    EXPECT_EQ(Entries(), std::vector<std::string>{ "file" });
}

TEST_F(CommonFilesTest, PutFileContentsIntoAMissingDirectoryFails) {
    std::string file = Path("missing/file");
    EXPECT_FALSE(PutFileContents(file, "x"));
    EXPECT_NE(LogText().find("ERROR: Unable to open " + file + " for writing.\n"), std::string::npos) << LogText();
    EXPECT_TRUE(Entries().empty());
}

TEST_F(CommonFilesTest, PutFileContentsOverADirectoryFailsAndLeavesNoTemporaryFile) {
    // The temporary file can be made beside it, but a file cannot be
    // renamed over a directory.
    std::string target = Path("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    EXPECT_FALSE(PutFileContents(target, "x"));
    EXPECT_NE(LogText().find("ERROR: Unable to replace " + target + ": "), std::string::npos) << LogText();
    EXPECT_EQ(Entries(), std::vector<std::string>{ "target" });
}

TEST_F(CommonFilesTest, SetFilePermsGivesDirectoriesTheirMode) {
    std::string sub = Path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_TRUE(SetFilePerms(sub, true));
    EXPECT_EQ(Mode(sub), mode_t(0775));
    std::string file = Path("file");
    ASSERT_TRUE(Touch(file));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(SetFilePerms(file.c_str()));
    EXPECT_EQ(Mode(file), mode_t(0664));
}

TEST(CloseOpenFilesTest, ClosesEverythingAboveTheStandardStreams) {
    // Run in a child: closing the test runner's own descriptors would break it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int low = open("/dev/null", O_RDONLY);
        int high = fcntl(low, F_DUPFD, 200);
        CloseOpenFiles();
        bool closed = fcntl(low, F_GETFD) == -1 && fcntl(high, F_GETFD) == -1;
        bool standardKept = fcntl(0, F_GETFD) != -1 && fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
        _exit(low >= 3 && high >= 200 && closed && standardKept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
