// The command entry: runs its command when it starts, plays until the result
// is complete, finishes at once for an unknown command, and reports its JSON.

#include "playlist/PlaylistEntryCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>

#include "playlist/PlaylistFixture.h"

using ::testing::ElementsAre;

namespace {

// A command working in the background: its result completes when told.
class BackgroundCommand : public Command {
public:
    // The result refers to the command's flag and does not copy it, so a change made after the
    // entry has started is seen at its next poll. For the same reason the command has to outlive
    // any polling of its results.
    class Pending : public Result {
    public:
        explicit Pending(std::atomic<bool>& done) : Result("pending"), done(done) {}
        bool isDone() override { return done; }

    private:
        std::atomic<bool>& done;
    };

    BackgroundCommand() : Command("PlaylistTestBackground") {}
    // Each run gives a new result, but they share the one flag. It must be false before a start
    // that is meant to stay pending.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        return std::make_unique<Pending>(done);
    }

    std::atomic<bool> done{ false };
};

// Entries are tested alone, with Process called by hand, or inside a playlist, where Play makes
// the first pass and Pass makes each later one. The mark command records its tag when it runs,
// which shows in which pass an entry started.
class PlaylistEntryCommandTest : public PlaylistFixture {};

// Starting and finishing fall in different passes even when the result is complete at once. Play
// starts M1, the next pass finishes it and starts M2, and one more ends the playlist.
TEST_F(PlaylistEntryCommandTest, ACommandThatCompletesAtOnceFinishesOnTheNextPass) {
    WritePlaylist("show", Document(Json::Value(), Marks("M", 2), Json::Value()));
    ASSERT_EQ(top->Play("show", 0, -1, -1, -1), 1);
    EXPECT_THAT(Marked(), ElementsAre("M1")) << "started in the first pass";
    Pass();
    EXPECT_THAT(Marked(), ElementsAre("M1", "M2")) << "finished in the next, where the playlist moves on";
    Pass();
    EXPECT_FALSE(top->IsPlaying());
}

TEST_F(PlaylistEntryCommandTest, AnUnknownCommandFinishesAtOnceAndThePlaylistMovesOn) {
    Json::Value unknown = Entry("command");
    unknown["command"] = "No Such Command";
    PlaylistEntryCommand entry(nullptr);
    ASSERT_EQ(entry.Init(unknown), 1);
    // A start that returns 0 still leaves a result, so the caller can read why the command did not
    // run.
    EXPECT_EQ(entry.StartPlaying(), 0);
    EXPECT_TRUE(entry.IsFinished());
    ASSERT_NE(entry.GetResult(), nullptr);
    EXPECT_TRUE(entry.GetResult()->isError());
    EXPECT_EQ(entry.GetResult()->get(), "No Command: No Such Command");

    WritePlaylist("show", Document(Json::Value(), Entries({ unknown, Mark("next") }), Json::Value()));
    ASSERT_EQ(top->Play("show", 0, -1, -1, -1), 1);
    // The failed start uses up the first pass, so the following entry begins in the next one and
    // the playlist does not stop.
    EXPECT_TRUE(Marked().empty());
    Pass();
    EXPECT_THAT(Marked(), ElementsAre("next"));
    RunUntilIdle();
}

TEST_F(PlaylistEntryCommandTest, AResultCompletedElsewhereIsPolledAndAStopDoesNotWaitForIt) {
    // Created by hand because the test needs the pointer to set the flag. It has to be taken out
    // of the manager before it is deleted, or the manager would keep a dangling pointer.
    auto* background = new BackgroundCommand();
    CommandManager::INSTANCE.addCommand(background);
    Json::Value config = Entry("command");
    config["command"] = "PlaylistTestBackground";
    PlaylistEntryCommand entry(nullptr);
    entry.Init(config);
    EXPECT_EQ(entry.StartPlaying(), 1);
    entry.Process();
    EXPECT_TRUE(entry.IsPlaying());
    background->done = true;
    entry.Process();
    EXPECT_TRUE(entry.IsFinished());

    // Resets the shared flag so that the second start is pending again and the finish below can
    // come only from Stop.
    background->done = false;
    EXPECT_EQ(entry.StartPlaying(), 1);
    entry.Stop();
    EXPECT_TRUE(entry.IsFinished());
    EXPECT_FALSE(entry.GetResult()->isDone()) << "the command is not cancelled";
    CommandManager::INSTANCE.removeCommand(background);
    delete background;
}

// The entry returns the JSON it was given, extra keys included, even after it has run. Added
// bookkeeping such as playCount would become part of the command when the config is used again.
TEST_F(PlaylistEntryCommandTest, TheConfigurationIsTheCommandJsonUnchanged) {
    Json::Value config = Mark("A");
    config["multisyncCommand"] = false;
    PlaylistEntryCommand entry(nullptr);
    entry.Init(config);
    entry.StartPlaying();
    EXPECT_EQ(entry.GetConfig(), config);
    EXPECT_FALSE(entry.GetConfig().isMember("playCount"));
    EXPECT_EQ(LogCount("Command: PlaylistTestMark"), 1);
    // Arguments are logged in quotes, indented below the command's name.
    EXPECT_EQ(LogCount("  \"A\""), 1);
}

// The disabled entry comes first, so the test also shows that the playlist goes on to the entry
// after it.
TEST_F(PlaylistEntryCommandTest, DisabledCommandsDoNotRun) {
    Json::Value disabled = Mark("never");
    disabled["enabled"] = 0;
    WritePlaylist("show", Document(Json::Value(), Entries({ disabled, Mark("runs") }), Json::Value()));
    ASSERT_EQ(top->Play("show", 0, -1, -1, -1), 1);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("runs"));
}

} // namespace
