// The playlist commands run against the player and a real playlist: which
// texts count as true, the "ifNotRunning" guard, the stop kinds, the answer
// to a missing playlist name, and the argument lists user interfaces read.

#include "commands/PlaylistCommands.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include "Player.h"
#include "playlist/PlaylistFixture.h"

namespace {

class PlaylistCommandsTest : public PlaylistFixture {
protected:
    void SetUp() override {
        PlaylistFixture::SetUp();
        // Two playlists that keep playing until stopped.
        for (const char* name : { "first", "second" }) {
            Json::Value root = Document(Json::Value(), Entries({ Pause(60), Pause(60) }), Json::Value());
            root["name"] = name;
            WritePlaylist(name, root);
        }
    }

    void TearDown() override {
        Player::INSTANCE.StopNow();
        PlaylistFixture::TearDown();
    }

    static std::string Run(Command& command, const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = command.run(args);
        EXPECT_TRUE(result->isDone());
        EXPECT_FALSE(result->isError());
        EXPECT_EQ(result->contentType(), "text/plain");
        return result->get();
    }

    int Starts() const { return LogCount("Manually starting"); }

    StartPlaylistCommand start;
    StopPlaylistCommand stopNow;
    StopGracefullyPlaylistCommand stopGracefully;
};

TEST_F(PlaylistCommandsTest, StartPlaylistReadsOnlyTrueAndOneAsRepeat) {
    struct Case {
        std::vector<std::string> args;
        int repeat;
    };
    const Case cases[] = {
        { { "first", "1" }, 1 },   { { "first", "true" }, 1 }, { { "first", "yes" }, 0 },
        { { "first", "True" }, 0 }, { { "first", "2" }, 0 },    { { "first" }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(Run(start, c.args), "Playlist Starting");
        EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PLAYING);
        EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "first");
        EXPECT_EQ(Player::INSTANCE.GetRepeat(), c.repeat);
        Player::INSTANCE.StopNow();
    }
}

TEST_F(PlaylistCommandsTest, StartPlaylistWithoutANameStartsNothing) {
    EXPECT_EQ(Run(start, {}), "Playlist is a requirement argument");
    EXPECT_EQ(LogCount("Ignoring StartPlaylistCommand as no Playlist was supplied"), 1);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(Starts(), 0);
}

TEST_F(PlaylistCommandsTest, IfNotRunningSkipsOnlyThePlaylistThatPlays) {
    Run(start, { "first" });
    ASSERT_EQ(Starts(), 1);
    EXPECT_EQ(Run(start, { "first", "false", "true" }), "Playlist Starting");
    EXPECT_EQ(Starts(), 1) << "the same playlist is left alone";
    Run(start, { "first", "false", "yes" });
    EXPECT_EQ(Starts(), 2) << "the guard is off unless true";
    Run(start, { "second", "false", "1" });
    EXPECT_EQ(Starts(), 3);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "second");
}

TEST_F(PlaylistCommandsTest, StopsNowOrGracefullyAndMarksTheStopAsByHand) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        { {}, PLAYLIST_STOPPING_GRACEFULLY },
        { { "false" }, PLAYLIST_STOPPING_GRACEFULLY },
        { { "true" }, PLAYLIST_STOPPING_AFTER_LOOP },
        { { "1" }, PLAYLIST_STOPPING_AFTER_LOOP },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Run(start, { "first" });
        EXPECT_EQ(Run(stopGracefully, c.args), "Stopping");
        EXPECT_EQ(Player::INSTANCE.GetStatus(), c.status);
        EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
        EXPECT_EQ(Run(stopNow, { "ignored" }), "Stopped");
        EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
        EXPECT_TRUE(Player::INSTANCE.WasForceStopped());
    }
}

TEST_F(PlaylistCommandsTest, DescribesTheArgumentsUserInterfacesAsk) {
    Json::Value description = start.getDescription();
    EXPECT_EQ(description["name"], "Start Playlist");
    EXPECT_FALSE(description.isMember("description"));
    ASSERT_EQ(description["args"].size(), 3u);
    EXPECT_EQ(description["args"][0]["contentListUrl"], "api/playlists/playable");
    EXPECT_FALSE(description["args"][0]["optional"].asBool());
    for (int i : { 1, 2 }) {
        EXPECT_EQ(description["args"][i]["type"], "bool");
        EXPECT_TRUE(description["args"][i]["optional"].asBool());
        EXPECT_EQ(description["args"][i]["default"], "false");
    }
    EXPECT_EQ(description["args"][2]["description"], "If Not Running");

    Json::Value loop = stopGracefully.getDescription()["args"][0];
    EXPECT_EQ(loop["name"], "loop");
    EXPECT_EQ(loop["description"], "After Loop");
    EXPECT_FALSE(loop["optional"].asBool());
    EXPECT_FALSE(loop.isMember("default"));
    EXPECT_FALSE(stopNow.getDescription().isMember("args"));
}

} // namespace
