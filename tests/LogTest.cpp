// Tests of the logger: level texts, the line format, the destinations,
// rate-limited messages and lines written from many threads at once.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "support/TestFiles.h"

namespace {

// Log lines go to the scratch file; every level starts and ends at info.
class LogTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The logger is one instance for the whole process, so levels left by another test would
        // otherwise decide which lines appear here.
        NRPLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
    }
    void TearDown() override {
        LoggedTest::TearDown();
        NRPLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
    }
};

// The text form lists a level, a colon and the loggers at that level, in the fixed order of the
// loggers. With all at info there is a single group.
const char* const ALL_INFO =
    "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut,Playlist,Schedule,"
    "Sequence,Settings,Control,Sync,Plugin,GPIO,HTTP";

} // namespace

TEST_F(LogTest, LevelTextRoundTrip) {
    EXPECT_EQ(NRPLogger::INSTANCE.GetLogLevelString(), ALL_INFO);

    EXPECT_TRUE(SetLogLevelComplex("excess:ChannelData"));
    // Groups are runs of neighbours, not one group per level: raising ChannelData splits the info
    // loggers into a run before it and a run after it.
    EXPECT_EQ(NRPLogger::INSTANCE.GetLogLevelString(),
              "info:General,ChannelOut;excess:ChannelData;info:Command,E131Bridge,Effect,MediaOut,Playlist,"
              "Schedule,Sequence,Settings,Control,Sync,Plugin,GPIO,HTTP");
    // One logger at excess is enough: the result is the most detailed level in use, not the one
    // most loggers have.
    EXPECT_EQ(NRPLogger::INSTANCE.MinimumLogLevel(), LOG_LEVEL_EXCESS);

    // A level without names applies to every logger.
    EXPECT_TRUE(SetLogLevelComplex("debug"));
    for (NRPLoggerInstance* logger : NRPLogger::INSTANCE.loggers)
        EXPECT_EQ(logger->level, LOG_LEVEL_DEBUG) << logger->name;
}

TEST_F(LogTest, LevelTextErrors) {
    EXPECT_FALSE(SetLogLevelComplex("debug:Nobody"));
    EXPECT_NE(LogText().find("Invalid name for LoggerInstance: Nobody"), std::string::npos);

    EXPECT_FALSE(SetLogLevelComplex("trace:Playlist"));
    EXPECT_NE(LogText().find("Invalid name for LogLevel: trace"), std::string::npos);
    // An unknown level must leave the named logger as it was.
    EXPECT_EQ(LOG_PLAYLIST.level, LOG_LEVEL_INFO);

    std::string text = "debug:Playlist;bogus";
    // A token without a known meaning is logged and skipped, and the valid entry before it still
    // takes effect, so the call as a whole succeeds. A wrong name or level in a proper pair makes
    // it fail, as above.
    EXPECT_TRUE(SetLogLevelComplex(text));
    EXPECT_EQ(LOG_PLAYLIST.level, LOG_LEVEL_DEBUG);
    EXPECT_NE(LogText().find("Invalid Log Level Token: bogus"), std::string::npos);

    EXPECT_FALSE(SetLogLevelComplex(""));
    EXPECT_FALSE(SetLogLevel("loud"));
}

TEST_F(LogTest, SetLevelAcceptsSettingsKey) {
    // The settings key is the logger's name behind "LogLevel_", so a changed setting can be passed
    // on as it is.
    EXPECT_TRUE(NRPLogger::INSTANCE.SetLevel(std::string("LogLevel_Sync"), LOG_LEVEL_DEBUG));
    EXPECT_EQ(LOG_SYNC.level, LOG_LEVEL_DEBUG);
    EXPECT_FALSE(NRPLogger::INSTANCE.SetLevel(std::string(""), LOG_LEVEL_DEBUG));
}

TEST_F(LogTest, LevelNames) {
    // The index is the level: error is 1 and excess is 5, while 0 and 6 lie just outside the range
    // at either end.
    const char* names[] = { "unknown", "error", "warn", "info", "debug", "excess", "unknown" };
    for (int level = 0; level <= 6; level++)
        EXPECT_EQ(LogLevelToString(level), names[level]);
}

TEST_F(LogTest, LineFormatAndSuppression) {
    LogDebug(LOG_PLAYLIST, "hidden %d\n", 1);
    EXPECT_EQ(LogText(), "");

    LogInfo(LOG_PLAYLIST, "shown %s %d%%\n", "value", 7);
    std::string line = LogText();
    // "YYYY-MM-DD HH:MM:SS.mmm (tid) [Playlist] file:line: message"
    std::regex pattern(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \(\d+\) \[Playlist\] \S*LogTest\.cpp:\d+: shown value 7%\n)");
    // regex_match has to cover the whole text including the newline, so a second line or trailing
    // characters would fail. It also checks that the doubled percent sign came out as one.
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

TEST_F(LogTest, LongMessagesAndPercentInFileName) {
    std::string big(5000, 'x');
    // The file name must be written as plain text. If it became part of a format string, its %s
    // and %n would take arguments that were never passed.
    _LogWrite("odd%sname%n.cpp", 12, LOG_LEVEL_INFO, LOG_GENERAL, "%s|\n", big.c_str());
    std::string line = LogText();
    EXPECT_NE(line.find("odd%sname%n.cpp:12: " + big + "|\n"), std::string::npos);
}

TEST_F(LogTest, LogFileRecreatedAndLongNameRefused) {
    LogInfo(LOG_GENERAL, "first\n");
    // Removing the file stands in for a log cleaned up while the program runs. A logger that went
    // on writing to the removed file would lose "again"; the line has to land in a new file at the
    // same path.
    ASSERT_EQ(unlink(LogPath().c_str()), 0);
    LogInfo(LOG_GENERAL, "again\n");
    EXPECT_NE(LogText().find("again"), std::string::npos);
    EXPECT_EQ(LogText().find("first"), std::string::npos);

    std::string tooLong = "/tmp/" + std::string(1100, 'a');
    // The name has 1105 characters. It is refused and the earlier destination stays, so both the
    // complaint and the next line end up in the scratch file.
    SetLogFile(tooLong.c_str(), false);
    EXPECT_TRUE(loggingToFile());
    LogInfo(LOG_GENERAL, "still here\n");
    std::string text = LogText();
    EXPECT_NE(text.find("too long"), std::string::npos);
    EXPECT_NE(text.find("still here"), std::string::npos);
}

TEST_F(LogTest, DestinationWords) {
    SetLogFile("stdout", true);
    EXPECT_FALSE(loggingToFile());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    LogInfo(LOG_GENERAL, "once\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The first and last match being the same means the line was written once. Both searches also
    // agree when there is no match at all, so the next check is needed too.
    EXPECT_EQ(out.find("once"), out.rfind("once"));
    EXPECT_NE(out.find("once"), std::string::npos);
    EXPECT_EQ(err, "");

    // This word adds standard error to standard output instead of replacing it, so the line is
    // expected on both.
    SetLogFile("stderr", true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    LogInfo(LOG_GENERAL, "twice\n");
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("twice"), std::string::npos);
    EXPECT_NE(err.find("twice"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileFallsBackToStderr) {
    SetLogFile("/nonexistent-dir/nrpd.log", true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    LogInfo(LOG_GENERAL, "lost\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 tests whether the text starts with the notice: the reason comes before
    // the line that could not be stored.
    EXPECT_EQ(err.rfind("Error: Unable to open log file for writing!\n", 0), 0u);
    EXPECT_NE(err.find("lost"), std::string::npos);
    EXPECT_EQ(out, "");
}

// A daemon whose media folder is missing logs many lines before anyone can
// fix it: the reason is said once, with the file, and every line still
// reaches standard error.
TEST_F(LogTest, UnopenableFileIsReportedOnceUntilItOpensAgain) {
    std::string folder = Path("later");
    std::string file = folder + "/nrpd.log";
    // The folder does not exist yet, so every attempt to open the file fails until mkdir below.
    SetLogFile(file.c_str(), false);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) {
        LogInfo(LOG_GENERAL, "line %d\n", i);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error: Unable to open log file for writing!\n" + file +
                            ": No such file or directory; log lines go to standard error until it can be opened\n",
                        0),
              0u)
        << err;
    size_t notices = 0;
    for (size_t at = err.find("Unable to open"); at != std::string::npos; at = err.find("Unable to open", at + 1)) {
        notices++;
    }
    EXPECT_EQ(notices, 1u) << err;
    EXPECT_NE(err.find("line 4\n"), std::string::npos) << err;

    // Once the file opens, a later failure is said again.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // This line opens the file, which ends the failure and lets the next one be reported anew.
    LogInfo(LOG_GENERAL, "written\n");
    EXPECT_NE(readFile(file).find("written\n"), std::string::npos);
    // The file goes first because rmdir removes only empty folders. After that the path fails as
    // it did at the start.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ::testing::internal::CaptureStderr();
    LogInfo(LOG_GENERAL, "again\n");
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error: Unable to open log file for writing!\n", 0), 0u) << err;
}

TEST_F(LogTest, RateLimitLetsTheFirstThroughThenOnePerIntervalWithTheCountHeldBack) {
    using namespace std::chrono_literals;
    LogRateLimit limit(1s);
    LogRateLimit::Clock::time_point start;
    // The times are passed in, so nothing has to sleep. The lines at 1 and 999 ms are held back
    // and counted as 2 at 1000 ms; the one at 1500 ms is counted as 1 at 5000 ms. At 6000 ms
    // exactly one interval has passed, which is enough, and nothing was held back.
    struct Step {
        std::chrono::milliseconds at;
        bool admitted;
        uint64_t suppressed;
    } steps[] = {
        { 0ms, true, 0 },   { 1ms, false, 0 },   { 999ms, false, 0 }, { 1000ms, true, 2 },
        { 1500ms, false, 0 }, { 5000ms, true, 1 }, { 6000ms, true, 0 },
    };
    for (const Step& step : steps) {
        // A value no step expects, so a count that Admit failed to set is noticed.
        uint64_t suppressed = 99;
        EXPECT_EQ(limit.Admit(suppressed, start + step.at), step.admitted) << step.at.count();
        if (step.admitted) {
            EXPECT_EQ(suppressed, step.suppressed) << step.at.count();
        }
    }
}

TEST_F(LogTest, LimitedMessagesFromOneCallSiteAreWrittenOnce) {
    // All rounds go through one call site and so share one limit, which lets the first message
    // through and holds back the rest.
    for (int i = 0; i < 1000; i++)
        LogLimited(LOG_LEVEL_INFO, LOG_GENERAL, "packet %d\n", i);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{ "packet 0" });

    // The next one written after the interval says how many were held back.
    using namespace std::chrono_literals;
    LogRateLimit limit(1s);
    uint64_t ignored;
    auto now = LogRateLimit::Clock::now();
    // Dating these calls ten seconds back leaves one message admitted and two held back, with the
    // interval long over by now. The next write is therefore admitted at once and reports the 2.
    ASSERT_TRUE(limit.Admit(ignored, now - 10s));
    ASSERT_FALSE(limit.Admit(ignored, now - 10s + 1ms));
    ASSERT_FALSE(limit.Admit(ignored, now - 10s + 2ms));
    _LogWriteLimited("here.cpp", 7, LOG_LEVEL_INFO, LOG_GENERAL, limit, "packet %s\n", "again");
    EXPECT_EQ(LogMessages(),
              (std::vector<std::string>{ "packet 0", "2 similar messages were not logged", "packet again" }));

    // A held-back message costs nothing when its level is off.
    for (int i = 0; i < 10; i++)
        LogLimited(LOG_LEVEL_DEBUG, LOG_GENERAL, "hidden %d\n", i);
    EXPECT_EQ(LogMessages().size(), 3u);
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([t] {
            // Longer than the stack buffer, so each line is also formatted on the heap.
            std::string body(700 + t * 50, char('a' + t));
            for (int i = 0; i < LINES; i++)
                LogInfo(LOG_GENERAL, "%d %d %s|\n", t, i, body.c_str());
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    std::map<int, int> nextLine;
    int lines = 0;
    for (const std::string& message : LogMessages()) {
        std::istringstream fields(message);
        // Starting from -1 lets the range check below catch a line whose numbers cannot be read.
        int t = -1, i = -1;
        std::string body;
        fields >> t >> i >> body;
        ASSERT_TRUE(t >= 0 && t < THREADS) << message.substr(0, 80);
        EXPECT_EQ(body, std::string(700 + t * 50, char('a' + t)) + "|") << "thread " << t << " line " << i;
        // A missing map entry starts at 0, so each thread must count 0, 1, 2 and so on without
        // gaps, however the threads interleave.
        EXPECT_EQ(i, nextLine[t]++) << "one thread's lines keep their order";
        lines++;
    }
    EXPECT_EQ(lines, THREADS * LINES);
}

TEST_F(LogTest, EachCallIsOneLineWithControlCharactersEscaped) {
    // One final newline ends the line and is dropped; a newline before it is written as \n, so
    // text from outside cannot begin a log line of its own. Other control characters are escaped
    // too, but tabs and the bytes of UTF-8 letters stay as they are.
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        { "plain\n", "plain" },
        { "show.fseq\n2026-01-01 00:00:00.000 (1) [General] x.cpp:1: forged\n",
          "show.fseq\\n2026-01-01 00:00:00.000 (1) [General] x.cpp:1: forged" },
        { "no final newline", "no final newline" },
        { "cr\rtab\tesc\x1b[31mdel\x7f\n", "cr\\rtab\tesc\\x1b[31mdel\\x7f" },
        { "two at the end\n\n", "two at the end\\n" },
        { "caf\xc3\xa9 stays\n", "caf\xc3\xa9 stays" },
        { "\n", "" },
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        LogInfo(LOG_GENERAL, "%s", c.text.c_str());
        expected.push_back(c.written);
    }
    // The rate-limited writer, and the count line before it, likewise.
    using namespace std::chrono_literals;
    LogRateLimit limit(1s);
    uint64_t ignored;
    auto now = LogRateLimit::Clock::now();
    ASSERT_TRUE(limit.Admit(ignored, now - 10s));
    ASSERT_FALSE(limit.Admit(ignored, now - 10s + 1ms));
    // The newline comes in through the argument, not the format, and is escaped all the same. The
    // format itself has no final newline, and the message still ends up as a line of its own.
    _LogWriteLimited("here.cpp", 7, LOG_LEVEL_INFO, LOG_GENERAL, limit, "host %s", "a\nb");
    expected.push_back("1 similar messages were not logged");
    expected.push_back("host a\\nb");
    EXPECT_EQ(LogMessages(), expected);
}
