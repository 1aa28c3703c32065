// "Play Media" against real libvlc players that play into a raw file at
// real pace: how often a file plays, two players of one file, the map of
// running players, what goes when the command goes, and what it refuses.

#include "commands/PlayMediaCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "settings.h"
#include "support/TestAudio.h"
#include "support/TestFiles.h"

namespace {
using Clock = std::chrono::steady_clock;

class PlayMediaCommandTest : public LoggedTest {
protected:
    static void SetUpTestSuite() {
        VLCOutputFile();
        std::filesystem::create_directories(getNRPMediaDir("/music"));
        std::filesystem::create_directories(getNRPMediaDir("/videos"));
        source = NoiseSamples(TEST_AUDIO_RATE / 2);
        WriteWav(getNRPMediaDir("/music/half.wav"), source);
        WriteWav(getNRPMediaDir("/videos/clip.wav"), source);
    }
    void SetUp() override {
        LoggedTest::SetUp();
        LOG_MEDIAOUT.level = LOG_LEVEL_DEBUG;
        LOG_COMMAND.level = LOG_LEVEL_DEBUG;
    }
    void TearDown() override {
        LOG_MEDIAOUT.level = LOG_LEVEL_INFO;
        LOG_COMMAND.level = LOG_LEVEL_INFO;
        LoggedTest::TearDown();
    }

    std::unique_ptr<Command::Result> Run(const std::vector<std::string>& args) { return command->run(args); }

    static size_t Running() {
        std::lock_guard<std::mutex> lock(runningMediaLock);
        return runningCommandMedia.size();
    }
    static VLCPlayData* RunningFor(const std::string& name) {
        std::lock_guard<std::mutex> lock(runningMediaLock);
        auto found = runningCommandMedia.find(name);
        return found == runningCommandMedia.end() ? nullptr : found->second;
    }

    // Waits until every player has played its last time and gone.
    bool WaitUntilNoneRun(std::chrono::seconds deadline = std::chrono::seconds(60)) {
        auto until = Clock::now() + deadline;
        // Each player is closed once, when it is deleted.
        while (Running() != 0 || LogCount("VLCOutput::Close()") < LogCount("VLCOutput::Start(")) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The indexes of the log messages from `from` on that contain `text`.
    std::vector<size_t> Positions(const std::string& text, size_t from) const {
        std::vector<size_t> positions;
        std::vector<std::string> messages = LogMessages();
        for (size_t i = from; i < messages.size(); ++i) {
            if (messages[i].find(text) != std::string::npos)
                positions.push_back(i);
        }
        return positions;
    }

    size_t LogCount(const std::string& text) const {
        size_t count = 0;
        for (const std::string& message : LogMessages())
            count += message.find(text) != std::string::npos;
        return count;
    }

    // The plays in the output, one after another: how many samples of the
    // source each brought before the next began or the output ended.
    static std::vector<size_t> PlaysInOutput() {
        std::vector<int16_t> out = ReadRawSamples(VLCOutputFile());
        std::vector<size_t> plays;
        long at = FindSamples(out, source.data(), 256);
        while (at >= 0) {
            size_t length = 0;
            while (length < source.size() && at + length < out.size() && out[at + length] == source[length])
                ++length;
            plays.push_back(length);
            std::vector<int16_t> rest(out.begin() + at + length, out.end());
            long next = FindSamples(rest, source.data(), 256);
            at = next < 0 ? -1 : at + length + next;
        }
        return plays;
    }

    // Each play starts the output anew, and a play cut short by the next
    // one may show before it: the last one is there in full.
    static bool LastPlayWhole() {
        std::vector<size_t> plays = PlaysInOutput();
        return !plays.empty() && plays.back() == source.size();
    }

    static std::vector<int16_t> source;
    std::unique_ptr<PlayMediaCommand> command = std::make_unique<PlayMediaCommand>();
};
std::vector<int16_t> PlayMediaCommandTest::source;

TEST_F(PlayMediaCommandTest, LoopCountSaysHowOftenTheFilePlays) {
    struct Case {
        const char* loop;
        int plays;
    };
    for (Case c : { Case{ "3", 3 }, Case{ "1", 1 }, Case{ "0", 1 }, Case{ "-2", 1 } }) {
        SCOPED_TRACE(std::string("loop ") + c.loop);
        std::remove(VLCOutputFile().c_str());
        size_t restartsBefore = LogCount("VLCOutput::Restart(");
        std::unique_ptr<Command::Result> result = Run({ "half.wav", c.loop, "0" });
        EXPECT_FALSE(result->isError());
        EXPECT_EQ(result->get(), "Playing");
        EXPECT_NE(RunningFor("half.wav"), nullptr);
        ASSERT_TRUE(WaitUntilNoneRun());
        EXPECT_EQ(LogCount("VLCOutput::Restart(") - restartsBefore, c.plays - 1u);
        EXPECT_TRUE(LastPlayWhole());
    }
    EXPECT_EQ(LogCount("Removed cached VLCPlayData for file: \"half.wav\""), 4u);
}

TEST_F(PlayMediaCommandTest, FilesAreFoundInTheVideosFolderToo) {
    std::remove(VLCOutputFile().c_str());
    Run({ "clip.wav", "1" });
    EXPECT_NE(RunningFor("clip.wav"), nullptr);
    ASSERT_TRUE(WaitUntilNoneRun());
    EXPECT_TRUE(LastPlayWhole());
}

TEST_F(PlayMediaCommandTest, TwoPlayersOfOneFilePlayTogetherAndTheNewerKeepsTheEntry) {
    // The first must still play when the second starts. A loaded machine can
    // take longer to start a player than the first takes to play, so each
    // attempt lets the first play four times as often; the second plays
    // eighteen times more, so it outlives the first.
    for (int firstPlays = 2;; firstPlays *= 4) {
        ASSERT_LE(firstPlays, 32) << "the second player never started while the first played";
        size_t from = LogMessages().size();
        Run({ "half.wav", std::to_string(firstPlays) });
        VLCPlayData* first = RunningFor("half.wav");
        ASSERT_NE(first, nullptr);
        Run({ "half.wav", std::to_string(firstPlays + 18) });
        VLCPlayData* second = RunningFor("half.wav");
        ASSERT_NE(second, nullptr);
        EXPECT_NE(second, first);
        ASSERT_TRUE(WaitUntilNoneRun());

        std::vector<size_t> starts = Positions("VLCOutput::Start(", from);
        std::vector<size_t> stops = Positions("VLCOutput::Close()", from);
        std::vector<size_t> removed = Positions("Removed cached VLCPlayData for file: \"half.wav\"", from);
        ASSERT_EQ(starts.size(), 2u);
        ASSERT_EQ(stops.size(), 2u);
        if (stops[0] < starts[1])
            continue;
        // The first stopped while the second still played and left the
        // entry, which went with the second.
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_GT(removed[0], stops[0]);
        return;
    }
}

TEST_F(PlayMediaCommandTest, AMissingFileLeavesNoPlayerBehind) {
    std::unique_ptr<Command::Result> result = Run({ "nothing.wav", "3" });
    EXPECT_FALSE(result->isError());
    EXPECT_EQ(result->get(), "Playing");
    EXPECT_EQ(RunningFor("nothing.wav"), nullptr);
    EXPECT_EQ(LogCount("nothing.wav does not exist!"), 1u);
}

TEST_F(PlayMediaCommandTest, PlayersStillPlayingAreStoppedWithTheCommand) {
    Run({ "half.wav", "100" });
    Run({ "clip.wav", "100" });
    Run({ "half.wav", "100" });
    EXPECT_EQ(Running(), 2u);
    auto start = Clock::now();
    command.reset();
    EXPECT_EQ(Running(), 0u);
    EXPECT_EQ(LogCount("VLCOutput::Close()"), 3u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // A new command plays again after that.
    command = std::make_unique<PlayMediaCommand>();
    Run({ "half.wav", "1" });
    ASSERT_TRUE(WaitUntilNoneRun());
}

TEST_F(PlayMediaCommandTest, RefusesMissingArgumentsAndNamesOutsideTheMediaFolders) {
    struct Case {
        std::vector<std::string> args;
        const char* answer;
    };
    const Case cases[] = {
        { {}, "Missing argument: media" },
        { { "half.wav" }, "Missing argument: loop" },
        { { "/etc/passwd", "1" }, "Invalid media name: /etc/passwd" },
        { { "", "1" }, "Invalid media name: " },
        { { "../music/half.wav", "1" }, "Invalid media name: ../music/half.wav" },
        { { "sub/../../half.wav", "1" }, "Invalid media name: sub/../../half.wav" },
        { { "half.wav", "99999999999" }, "Invalid argument loop" },
        { { "half.wav", "1", "-99999999999" }, "Invalid argument volume" },
    };
    for (const Case& c : cases) {
        std::unique_ptr<Command::Result> result = Run(c.args);
        EXPECT_TRUE(result->isError()) << result->get();
        EXPECT_EQ(result->get().rfind(c.answer, 0), 0u) << result->get();
    }
    EXPECT_EQ(Running(), 0u);
    EXPECT_EQ(LogCount("VLCOutput::Start("), 0u);
}
} // namespace
