// Tests of the legacy command socket: the answer to every command word in
// player and remote mode, refusals of missing and empty fields, the status
// report in each state, and the socket's life: where and with which modes it
// is bound, that waiting datagrams are all answered, and that closing removes
// it exactly once.

#include "command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Player.h"
#include "ScheduleEntry.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeltester/ChannelTester.h"
#include "commands/Commands.h"
#include "effects.h"
#include "fseq/FSEQFile.h"
#include "mediaoutput/mediaoutput.h"
#include "playlist/PlaylistFixture.h"
#include "settings.h"
#include "support/DebugShow.h"
#include "support/EffectsFixture.h"
#include "support/TestMountNamespace.h"
#include "support/TestSchedule.h"
#include "support/TestTime.h"
#include "util/GPIOUtils.h"

namespace {

using ::testing::MatchesRegex;

// The debug show and the sequence files written for it share this channel count.
constexpr uint32_t CHANNELS = 64;

// `text` with every "M" field written as the daemon mode: the answers of
// most words lead with it.
std::string InMode(const std::string& text, int mode) {
    std::string result;
    for (size_t i = 0; i < text.size(); i++) {
        // An M counts as a field when it stands alone between commas or at an end of the text.
        // With mode 8, "M,1,Setting Volume" becomes "8,1,Setting Volume", while the M in "Test
        // Mode" has a space before it and stays. Answers that lead with a fixed 0 pass through
        // unchanged.
        bool field = text[i] == 'M' && (i == 0 || text[i - 1] == ',') && (i + 1 == text.size() || text[i + 1] == ',');
        result += field ? std::to_string(mode) : std::string(1, text[i]);
    }
    return result;
}

// Feeds words straight to ProcessCommand, without a socket, and compares whole answer lines.
// Behind it stand a running debug show, two playlists and a handler that records shutdown requests
// instead of ending the program. Player, effects, tester, settings and loggers are shared by the
// whole process, so TearDown puts back what the words may have changed.
class CommandWordsTest : public PlaylistFixture {
protected:
    void SetUp() override {
        PlaylistFixture::SetUp();
        savedOutLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_WARN;
        StartDebugShow(CHANNELS);
        // Two playlists of long pauses, so they keep playing until stopped.
        for (const char* name : { "first", "second" }) {
            // Two entries of 60 seconds: skipping has somewhere to go, and the status shows item 1
            // of 2 with 59 or 60 seconds left.
            Json::Value root = Document(Json::Value(), Entries({ Pause(60), Pause(60) }), Json::Value());
            root["name"] = name;
            WritePlaylist(name, root);
        }
        // The handler holds a pointer to this fixture, so TearDown replaces it before anything
        // else.
        RegisterShutdownHandler([this](bool restart) { shutdowns.push_back(restart); });
        // A known volume: it is the third field of the status lines, and the value that refused
        // words must leave alone.
        setVolume(70);
    }

    void TearDown() override {
        RegisterShutdownHandler({});
        // Player, effects and channel test are stopped while the debug show still runs, and the
        // show goes last.
        Player::INSTANCE.StopNow();
        StopAllEffects();
        ChannelTester::INSTANCE.SetupTest(std::string(R"({"enabled": 0})"));
        settings.mode = PLAYER_MODE;
        StopDebugShow();
        LOG_CHANNELOUT.level = savedOutLevel;
        // With an error code passed in, a removal that fails does not throw out of TearDown and
        // skip the base class.
        std::error_code ignored;
        std::filesystem::remove_all(getNRPMediaDir("/effects"), ignored);
        std::filesystem::remove_all(getNRPMediaDir("/config"), ignored);
        PlaylistFixture::TearDown();
    }

    // Runs a list of words and their answers, "M" standing for the mode.
    struct Exchange {
        std::string request;
        std::string answer;
    };
    // The exchanges run in order on one shared state, so an earlier word can affect a later
    // answer. The mode is read anew for each, which lets one table serve both modes.
    void ExpectAnswers(const std::vector<Exchange>& exchanges) {
        for (const Exchange& e : exchanges) {
            SCOPED_TRACE(e.request);
            EXPECT_EQ(ProcessCommand(e.request), InMode(e.answer, getNRPmode()));
        }
    }

    // Drops the word's answer and waits until the playlist has really started, which position and
    // status checks depend on. The assertion leaves only this helper, so the calling test goes on
    // after a failure.
    static void PlayUntilStarted(const std::string& word) {
        ProcessCommand(word);
        ASSERT_TRUE(PassUntilStarted());
    }

    std::vector<bool> shutdowns;
    int savedOutLevel = LOG_LEVEL_INFO;
};

TEST_F(CommandWordsTest, WordsAnswerTheirLinesInPlayerAndRemoteMode) {
    for (int mode : { PLAYER_MODE, REMOTE_MODE }) {
        SCOPED_TRACE(mode);
        // Written directly, so the mode changes without a restart. The answers then lead with 2
        // for the player and 8 for the remote.
        settings.mode = mode;
        // Nothing plays here, so the stop and skip words show their idle answers. "S" and "L" lead
        // with a fixed 0 in both modes, while "d" and "StopNow" lead with the mode.
        ExpectAnswers({
            { "v,40", "M,1,Setting Volume,,,,,,,,,,\n" },
            { "S", "0,Not playing,,,,,,,,,,,\n" },
            { "StopGracefully", "0,Not playing,,,,,,,,,,,\n" },
            { "L", "0,Not playing,,,,,,,,,,,\n" },
            { "StopGracefullyAfterLoop", "0,Not playing,,,,,,,,,,,\n" },
            { "d", "M,0,Not playing,,,,,,,,,,\n" },
            { "StopNow", "M,0,Not playing,,,,,,,,,,\n" },
            { "R", "M,1,Reloading Schedule,,,,,,,,,,\n" },
            { "NextPlaylistItem", "M,0,No playlist running\n" },
            { "PrevPlaylistItem", "M,0,No playlist running\n" },
            { "StopAllEffects", "M,1,All Effects Stopped,,,,,,,,,,\n" },
            { "GetRunningEffects", "M,1,Running Effects\n" },
            { "Foo", "Invalid command: 'Foo'\n" },
            // Words are compared whole and case-sensitively, and cut to 63 characters.
            { "s2", "Invalid command: 's2'\n" },
            { "stopnow", "Invalid command: 'stopnow'\n" },
            { std::string(70, 'W') + ",1", "Invalid command: '" + std::string(63, 'W') + "'\n" },
            { "", "Invalid command: ''\n" },
            // What nrp --log-mask sends is not a word of the daemon.
            { "LogMask,debug;info,", "Invalid command: 'LogMask'\n" },
            { "P,no-such-playlist", "M,0,Error Starting Playlist,,,,,,,,,,\n" },
        });
        // The first word of the table took effect, and none of the words after it changed the
        // volume again.
        EXPECT_EQ(getVolume(), 40);
        // Moves the start 90 seconds back, so that the uptime field has a value worth checking, 90
        // or 91, and not one near zero.
        nrpdStartTime = time(nullptr) - 90;
        // The clock may pass a second between the two reads.
        EXPECT_THAT(ProcessCommand("GetNRPDUptime"),
                    MatchesRegex(std::to_string(mode) + ",1,NRPD Uptime,9[01],,,,,,,,,\n"));
    }
}

// A word never reads a field that is not there, and an empty field is not
// there: each answers its own failure line, or an acknowledgement with flag 0.
TEST_F(CommandWordsTest, MissingAndEmptyFieldsAreRefusedWithoutActing) {
    // Most refusals are a fixed line, but LogLevel repeats the fields it was given:
    // "LogLevel,debug," brings back "debug" and "LogLevel,,debug" keeps the empty place before it.
    // The number of trailing commas differs between words and is part of what clients receive, so
    // the lines are compared to the last character.
    ExpectAnswers({
        { "v", "M,0,Invalid Volume,,,,,,,,,,\n" },
        { "v,,", "M,0,Invalid Volume,,,,,,,,,,\n" },
        { "v,", "M,0,Invalid Volume,,,,,,,,,,\n" },
        // Beyond an int: refused, not wrapped.
        { "v,99999999999", "M,0,Invalid Volume,,,,,,,,,,\n" },
        { "P", "M,0,Unknown Playlist,,,,,,,,,,\n" },
        { "p,,3", "M,0,Unknown Playlist,,,,,,,,,,\n" },
        { "e", "M,0,Invalid Effect,,,,,,,,,,\n" },
        { "e,fx", "M,0,Invalid Effect,,,,,,,,,,\n" },
        { "e,fx,,0", "M,0,Invalid Effect,,,,,,,,,,\n" },
        // nrp -e fx,5 sends this: the loop flag is missing.
        { "e,fx,5,", "M,0,Invalid Effect,,,,,,,,,,\n" },
        { "e,fx,-1,0", "M,0,Invalid Effect,,,,,,,,,,\n" },
        { "t", "M,0,t,,,,,,,,,,\n" },
        { "t,", "M,0,t,,,,,,,,,,\n" },
        { "LogLevel", "M,0,Error Updating Log Level,,,,,,,,,,,\n" },
        // nrp --log-level debug sends one field where two are needed.
        { "LogLevel,debug,", "M,0,Error Updating Log Level,debug,,,,,,,,,,\n" },
        { "LogLevel,,debug", "M,0,Error Updating Log Level,,debug,,,,,,,,,\n" },
        { "StopEffect", "M,0,Stop Effect Failed,,,,,,,,,,\n" },
        { "StopEffect,", "M,0,Stop Effect Failed,,,,,,,,,,\n" },
        { "StopEffectByName", "M,0,Stop Effect Failed,,,,,,,,,,\n" },
        { "StopEffectByName,", "M,0,Stop Effect Failed,,,,,,,,,,\n" },
        { "SetSetting", "M,0,SetSetting,,,,,,,,,,\n" },
        { "SetSetting,commandTestKey", "M,0,SetSetting,,,,,,,,,,\n" },
        { "SetSetting,commandTestKey,", "M,0,SetSetting,,,,,,,,,,\n" },
        { "SetTestMode", "M,0,SetTestMode,,,,,,,,,,\n" },
        { "SetTestMode,", "M,0,SetTestMode,,,,,,,,,,\n" },
        { "StartSequence", "M,0,StartSequence,,,,,,,,,,\n" },
        { "StartSequence,show.fseq", "M,0,StartSequence,,,,,,,,,,\n" },
        { "StartSequence,,0", "M,0,StartSequence,,,,,,,,,,\n" },
        { "SetupExtGPIO", "M,0,SetupExtGPIO,,,,,,,,,,\n" },
        // nrp -G 5 sends this: the mode is missing.
        { "SetupExtGPIO,5,", "M,0,SetupExtGPIO,,,,,,,,,,\n" },
        { "ExtGPIO,5", "M,0,ExtGPIO,,,,,,,,,,\n" },
        { "ExtGPIO,5,Output", "M,0,ExtGPIO,,,,,,,,,,\n" },
        { "ExtGPIO,5,Output,", "M,0,ExtGPIO,,,,,,,,,,\n" },
    });
    EXPECT_EQ(getVolume(), 70) << "no refused word changed the volume";
    // An answer with flag 0 does not prove that nothing was done, so the setting, the sequence and
    // the player are looked at as well.
    EXPECT_EQ(getSetting("commandTestKey"), "");
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
}

TEST_F(CommandWordsTest, WordsWithoutAnswerOfTheirOwnAreAcknowledged) {
    // The common acknowledgement is mode, flag and the word itself. The flag tells whether the
    // word did something: 1 for the stored setting, 0 for a pause with no sequence to pause.
    ExpectAnswers({
        { "SetSetting,commandTestKey,5", "M,1,SetSetting,,,,,,,,,,\n" },
        // Nothing runs, so there is nothing to stop, pause or step.
        { "StopSequence", "M,0,StopSequence,,,,,,,,,,\n" },
        { "ToggleSequencePause", "M,0,ToggleSequencePause,,,,,,,,,,\n" },
        { "SingleStepSequence", "M,0,SingleStepSequence,,,,,,,,,,\n" },
        { "SingleStepSequenceBack", "M,0,SingleStepSequenceBack,,,,,,,,,,\n" },
        { "restart", "M,1,restart,,,,,,,,,,\n" },
    });
    EXPECT_EQ(getSetting("commandTestKey"), "5");
    // The refusal test expects this key to be unset, so the value must not outlast this test.
    SetSetting("commandTestKey", "");

    // "q" stops the playlist at once and asks the main loop to end.
    PlayUntilStarted("P,first");
    EXPECT_EQ(ProcessCommand("q"), "2,1,q,,,,,,,,,,\n");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
    // The first entry comes from "restart" in the table above and the second from "q": both go
    // through the same handler, and the flag tells them apart.
    EXPECT_EQ(shutdowns, (std::vector<bool>{ true, false }));
}

TEST_F(CommandWordsTest, LogLevelSetsOneLoggerAndWarnsWhileAnyIsVerbose) {
    // Reads the current warnings on each call and looks for the exact text, so it can be asked
    // again after every change.
    auto warned = [](const char* text) {
        auto warnings = WarningHolder::GetWarnings();
        return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
    };
    EXPECT_EQ(ProcessCommand("LogLevel,Sync,excess"), "2,1,Log Level Updated,Sync,excess,,,,,,,,,\n");
    EXPECT_EQ(LOG_SYNC.level, LOG_LEVEL_EXCESS);
    EXPECT_TRUE(warned("A Log Level is set to Excessive"));
    // The two warnings exclude each other: while one logger is at excess, the debug warning is
    // absent even though the playlist logger stands at debug.
    EXPECT_FALSE(warned("A Log Level is set to Debug"));

    EXPECT_EQ(ProcessCommand("LogLevel,Sync,debug"), "2,1,Log Level Updated,Sync,debug,,,,,,,,,\n");
    EXPECT_FALSE(warned("A Log Level is set to Excessive"));
    EXPECT_TRUE(warned("A Log Level is set to Debug"));

    // A failed change leaves the levels and warnings as they were.
    EXPECT_EQ(ProcessCommand("LogLevel,NoSuchLogger,info"),
              "2,0,Error Updating Log Level,NoSuchLogger,info,,,,,,,,,\n");
    // The logger exists but the level does not. Sync has to stay at debug, which the debug warning
    // confirms.
    EXPECT_EQ(ProcessCommand("LogLevel,Sync,loud"), "2,0,Error Updating Log Level,Sync,loud,,,,,,,,,\n");
    EXPECT_TRUE(warned("A Log Level is set to Debug"));

    // The playlist fixture keeps its logger at debug; with the rest at info
    // the debug warning stays, the excess one never comes back.
    EXPECT_EQ(ProcessCommand("LogLevel,Sync,info"), "2,1,Log Level Updated,Sync,info,,,,,,,,,\n");
    // This changes the level without going through the command word, so the same LogLevel word is
    // sent once more before the warnings are read.
    NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_INFO);
    EXPECT_EQ(ProcessCommand("LogLevel,Sync,info"), "2,1,Log Level Updated,Sync,info,,,,,,,,,\n");
    EXPECT_FALSE(warned("A Log Level is set to Debug"));
    EXPECT_FALSE(warned("A Log Level is set to Excessive"));
}

// Follows one effect from its start to its stop, first by the id in the answer and then by name.
// The last field of "e" is the loop flag; set to 1, it keeps the effect running between the words.
TEST_F(CommandWordsTest, EffectsStartStopAndList) {
    effecttest::FileShape shape;
    shape.frames = 200;
    shape.ranges = { { 0, 8 } };
    ASSERT_TRUE(effecttest::writeFile(effecttest::effectPath("fx"), shape));

    EXPECT_EQ(ProcessCommand("e,missing,1,0"), "2,0,Invalid Effect,,,,,,,,,,\n");
    std::string started = ProcessCommand("e,fx,1,1");
    std::smatch id;
    // The id is not known beforehand, so it is captured from the answer. The match has to be an
    // assertion, because the words below are built from the captured id.
    ASSERT_TRUE(std::regex_match(started, id, std::regex("2,1,Starting Effect,(\\d+),,,,,,,,,\n"))) << started;
    EXPECT_EQ(ProcessCommand("GetRunningEffects"), "2,1,Running Effects;" + id[1].str() + ",fx\n");
    EXPECT_EQ(ProcessCommand("StopEffect," + id[1].str()), "2,1,Stopping Effect," + id[1].str() + ",,,,,,,,,\n");
    // The id left the list with the first stop, so using it again fails.
    EXPECT_EQ(ProcessCommand("StopEffect," + id[1].str()), "2,0,Stop Effect Failed,,,,,,,,,,\n");
    EXPECT_EQ(ProcessCommand("GetRunningEffects"), "2,1,Running Effects\n");

    ProcessCommand("e,fx,1,1");
    EXPECT_EQ(ProcessCommand("StopEffectByName,fx"), "2,1,Stopping Effect,fx,,,,,,,,,\n");
    // The answer to StopEffectByName does not prove a stop, since a name that is not running gets
    // the same line. The empty list does.
    EXPECT_EQ(GetRunningEffectsJson().size(), 0u);
}

// Presets named "0" and "Show" and one in slot 3, each recording its name.
TEST_F(CommandWordsTest, TriggerTakesSlotsFromOneAndNamesOtherwise) {
    Json::Value root;
    // Builds a preset that runs the marking command with its tag. The slot key is written for
    // slots above 0 only, so "0" and "Show" can be reached by name alone.
    auto preset = [](const std::string& name, const std::string& tag, int slot) {
        Json::Value entry;
        entry["name"] = name;
        entry["command"] = MarkCommand::NAME;
        entry["args"].append(tag);
        if (slot > 0)
            entry["presetSlot"] = slot;
        return entry;
    };
    root["commands"].append(preset("0", "named 0", 0));
    root["commands"].append(preset("Show", "named Show", 0));
    root["commands"].append(preset("slotted", "slot 3", 3));
    std::filesystem::create_directories(getNRPMediaDir("/config"));
    ASSERT_TRUE(SaveJsonToFile(root, getNRPMediaDir("/config/commandPresets.json"), "\t"));
    // Presets are read from the file, so it has to be written before this call.
    CommandManager::INSTANCE.LoadPresets();

    // The second field says the word was understood and the fourth whether a preset ran, so an
    // unknown name gives 1 and then 0. "t,3" finds slot 3, although that preset is named
    // "slotted". Since slots start at 1, "t,0" is looked up as the name "0".
    ExpectAnswers({
        { "t,3", "M,1,Command Preset Triggered,1,,,,,,,,,\n" },
        { "t,0", "M,1,Command Preset Triggered,1,,,,,,,,,\n" },
        { "t,Show", "M,1,Command Preset Triggered,1,,,,,,,,,\n" },
        { "t,Nothing", "M,1,Command Preset Triggered,0,,,,,,,,,\n" },
        // No slot above 255.
        { "t,99999999999", "M,1,Command Preset Triggered,0,,,,,,,,,\n" },
    });
    // The marks stand in the order of the table: each of the three matches ran once, and the two
    // misses ran nothing.
    EXPECT_EQ(Marked(), (std::vector<std::string>{ "slot 3", "named 0", "named Show" }));
    // The command manager keeps its presets beyond this test, so an empty list is loaded over
    // them.
    ASSERT_TRUE(PutFileContents(getNRPMediaDir("/config/commandPresets.json"), R"({"commands": []})"));
    CommandManager::INSTANCE.LoadPresets();
}

TEST_F(CommandWordsTest, PlayingOnceIsLeftToTheScheduleThatCoversIt) {
    // The current time falls inside a schedule entry that plays "first" without repeat and ends at
    // 13:00.
    NoonSchedule schedule("first", false);

    // The schedule's playlist and repeat: its scheduled run, with its end.
    EXPECT_EQ(ProcessCommand("P,first,1"), "2,1,Playlist Started,,,,,,,,,,\n");
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
    // Taking over the schedule's run also takes its end, 13:00 on 12 June 2024, so the playlist
    // ends as if the scheduler had started it.
    EXPECT_EQ(Player::INSTANCE.GetRunRecord().scheduledEndTime, localTime(2024, 6, 12, 13));
    Player::INSTANCE.StopNow();

    // "p" repeats, which the schedule does not: a start by hand.
    EXPECT_EQ(ProcessCommand("p,first"), "2,1,Playlist Started,,,,,,,,,,\n");
    EXPECT_FALSE(Player::INSTANCE.WasScheduled());
    // The lower-case word sets repeat and the upper-case one does not. That difference alone keeps
    // this start apart from the schedule's.
    EXPECT_EQ(Player::INSTANCE.GetRepeat(), 1);
    Player::INSTANCE.StopNow();

    // Another playlist is never the scheduler's, and starts from its item.
    EXPECT_EQ(ProcessCommand("P,second,1"), "2,1,Playlist Started,,,,,,,,,,\n");
    ASSERT_TRUE(PassUntilStarted());
    EXPECT_FALSE(Player::INSTANCE.WasScheduled());
    EXPECT_EQ(Player::INSTANCE.GetRepeat(), 0);
    // The start item in the word counts from 0 and the position from 1, so item 1 is position 2.
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2);

    Player::INSTANCE.StopNow();
}

TEST_F(CommandWordsTest, StartItemReadsZeroWhenAbsentOrEmpty) {
    // Absent, empty, followed by another empty field, and not a number: each reads as item 0,
    // which is position 1. Unlike a bad volume, a bad start item does not refuse the word.
    for (const char* word : { "p,first", "p,first,", "p,first,,", "p,first,x" }) {
        SCOPED_TRACE(word);
        EXPECT_EQ(ProcessCommand(word), "2,1,Playlist Started,,,,,,,,,,\n");
        ASSERT_TRUE(PassUntilStarted());
        EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);
        // Stopped at once, so that the next word again starts from an idle player.
        Player::INSTANCE.StopNow();
    }
}

// Takes one playlist through playing, paused, stopping after the loop and stopping gracefully, and
// checks in each state which words still apply. The steps build on each other, so their order
// matters.
TEST_F(CommandWordsTest, StopAndSkipWordsFollowThePlaylistStatus) {
    PlayUntilStarted("p,first");
    EXPECT_EQ(ProcessCommand("NextPlaylistItem"), "2,1,Skipping to next playlist item\n");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 2);
    EXPECT_EQ(ProcessCommand("PrevPlaylistItem"), "2,1,Skipping to previous playlist item\n");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);

    // Paused: neither skipping nor stopping gracefully applies.
    Player::INSTANCE.Pause();
    ASSERT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_PAUSED);
    // A paused playlist is not the same as none: the answer is the plain acknowledgement with flag
    // 0 and not "No playlist running".
    EXPECT_EQ(ProcessCommand("NextPlaylistItem"), "2,0,NextPlaylistItem,,,,,,,,,,\n");
    EXPECT_EQ(ProcessCommand("S"), "0,Not playing,,,,,,,,,,,\n");
    Player::INSTANCE.Resume();

    // Stopping after the loop still lets the playlist run on, so skipping is allowed, and the stop
    // can be tightened to a graceful one.
    EXPECT_EQ(ProcessCommand("L"), "2,1,Playlist Stopping Gracefully After Loop,,,,,,,,,,\n");
    ASSERT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_STOPPING_AFTER_LOOP);
    EXPECT_EQ(ProcessCommand("NextPlaylistItem"), "2,1,Skipping to next playlist item\n");
    EXPECT_EQ(ProcessCommand("S"), "2,1,Playlist Stopping Gracefully,,,,,,,,,,\n");
    ASSERT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_STOPPING_GRACEFULLY);
    // Once the playlist is stopping gracefully, a skip is refused with its own line in both
    // directions, and a second "S" has nothing more to do.
    EXPECT_EQ(ProcessCommand("NextPlaylistItem"), "2,0,Playlist is stopping gracefully\n");
    EXPECT_EQ(ProcessCommand("PrevPlaylistItem"), "2,0,Playlist is stopping gracefully\n");
    EXPECT_EQ(ProcessCommand("S"), "0,Not playing,,,,,,,,,,,\n");
    // The immediate stop still applies while a graceful one is under way.
    EXPECT_EQ(ProcessCommand("d"), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), PLAYLIST_IDLE);
}

// ---- The status report ------------------------------------------------------

TEST_F(CommandWordsTest, StatusReportsIdleAndPlaylistEntries) {
    // The short form when idle: mode, state 0 and volume, followed by two empty fields.
    EXPECT_EQ(ProcessCommand("s"), "2,0,70,,\n");

    // A pause: elapsed and remaining from its duration.
    PlayUntilStarted("P,first");
    // After mode, state and volume come the playlist, the entry type, two name fields, the item
    // and the item count, then elapsed and remaining seconds. The last field is the repeat flag, 0
    // here because "P" started it. A second may pass before the read, so 59 is accepted as well as
    // 60.
    EXPECT_THAT(ProcessCommand("s"), MatchesRegex("2,1,70,first,pause,,,1,2,[0-9]+,(59|60),,,0\n"));

    // A dynamic entry reports the entry it plays.
    Json::Value document;
    document["mainPlaylist"] = Entries({ Pause(60) });
    // The inner playlist lies in a file of its own, which the dynamic entry refers to by its full
    // path.
    WriteText(Path("dynamic.json"), SaveJsonToString(document, ""));
    Json::Value dynamic = Entry("dynamic");
    dynamic["subType"] = "file";
    dynamic["dataFile"] = Path("dynamic.json");
    Json::Value root = Document(Json::Value(), Entries({ dynamic }), Json::Value(), 1);
    root["name"] = "dyn";
    WritePlaylist("dyn", root);
    Player::INSTANCE.StopNow();
    PlayUntilStarted("p,dyn");
    // The type reads "pause", taken from the inner entry, while 1 of 1 counts the outer playlist.
    // The final 1 is the repeat that "p" sets.
    EXPECT_THAT(ProcessCommand("s"), MatchesRegex("2,1,70,dyn,pause,,,1,1,[0-9]+,(59|60),,,1\n"));

    // A sequence entry: the running sequence's times.
    WriteShowSequence("show.fseq", 400, 50, CHANNELS);
    Json::Value entry = Entry("sequence");
    entry["sequenceName"] = "show.fseq";
    root = Document(Json::Value(), Entries({ entry }), Json::Value());
    root["name"] = "seq";
    WritePlaylist("seq", root);
    Player::INSTANCE.StopNow();
    PlayUntilStarted("P,seq");
    // The sequence's times are not there the moment the playlist starts, so the test waits until a
    // remaining time appears.
    ASSERT_TRUE(eventually([] { return sequence->seqMSRemaining > 0; }));
    // 400 frames of 50 ms are 20 seconds, so 19 or 20 remain.
    EXPECT_THAT(ProcessCommand("s"), MatchesRegex("2,1,70,seq,sequence,show.fseq,,1,1,[0-9]+,(19|20),,,0\n"));
}

// Runs a sequence without a playlist and follows it through the words that pause, step and stop
// it. The same sequence is then reported in remote mode, which has a shorter form of the status
// line.
TEST_F(CommandWordsTest, StatusReportsASequenceAloneAndWhatARemoteFollows) {
    WriteShowSequence("show.fseq", 400, 50, CHANNELS);
    EXPECT_EQ(ProcessCommand("StartSequence,show.fseq,0"), "2,1,StartSequence,,,,,,,,,,\n");
    ASSERT_TRUE(eventually([] { return sequence->seqMSRemaining > 0; }));
    // With no playlist, its name and the entry type are empty and the item is 0 of 0, but the
    // state is 1 because the sequence is playing.
    EXPECT_THAT(ProcessCommand("s"), MatchesRegex("2,1,70,,,show.fseq,,0,0,[0-9]+,(19|20),,,0\n"));
    // Busy: a second start is refused.
    EXPECT_EQ(ProcessCommand("StartSequence,show.fseq,0"), "2,0,StartSequence,,,,,,,,,,\n");

    EXPECT_EQ(ProcessCommand("SingleStepSequence"), "2,0,SingleStepSequence,,,,,,,,,,\n") << "not paused";
    // Stepping works in both directions while paused. The second toggle lets the sequence run on,
    // so the remote report below sees it playing.
    EXPECT_EQ(ProcessCommand("ToggleSequencePause"), "2,1,ToggleSequencePause,,,,,,,,,,\n");
    EXPECT_TRUE(sequence->SequenceIsPaused());
    EXPECT_EQ(ProcessCommand("SingleStepSequence"), "2,1,SingleStepSequence,,,,,,,,,,\n");
    EXPECT_EQ(ProcessCommand("SingleStepSequenceBack"), "2,1,SingleStepSequenceBack,,,,,,,,,,\n");
    EXPECT_EQ(ProcessCommand("ToggleSequencePause"), "2,1,ToggleSequencePause,,,,,,,,,,\n");

    // A remote reports seven fields, whole seconds.
    settings.mode = REMOTE_MODE;
    // Mode, a state of 0 even while the sequence plays, volume, sequence name, an empty field,
    // then elapsed and remaining seconds.
    EXPECT_THAT(ProcessCommand("s"), MatchesRegex("8,0,70,show.fseq,,[0-9]+,(19|20)\n"));

    // The stop is given in player mode and the report read in remote mode again. Without a
    // sequence the name is empty and both times are 0.
    settings.mode = PLAYER_MODE;
    EXPECT_EQ(ProcessCommand("d"), "2,1,Sequence Stopping Now,,,,,,,,,,\n");
    EXPECT_FALSE(sequence->IsSequenceRunning());
    settings.mode = REMOTE_MODE;
    EXPECT_EQ(ProcessCommand("s"), "8,0,70,,,0,0\n");
}

// MultiSync command datagrams reach the words from any sender at any rate:
// a flood of refused starts is answered every time and logged once.
TEST_F(CommandWordsTest, AFloodOfRefusedStartsIsLoggedOnce) {
    WriteShowSequence("show.fseq", 400, 50, CHANNELS);
    // This start has to succeed: it is the running sequence that makes the 500 starts below
    // refusals.
    ASSERT_EQ(ProcessCommand("StartSequence,show.fseq,0"), "2,1,StartSequence,,,,,,,,,,\n");
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(ProcessCommand("StartSequence,show.fseq,0"), "2,0,StartSequence,,,,,,,,,,\n");
    // At most one line, because a log line for each refusal would let the sender's rate decide how
    // fast the log grows.
    EXPECT_LE(LogCount("Tried to start a sequence when a playlist or sequence is already running"), 1);
    // The refused starts named the same file, and the run that was already going survived them.
    EXPECT_TRUE(sequence->IsSequenceRunning("show.fseq"));
}

// ---- Long answers -----------------------------------------------------------

// Names come back whole, however long: no fixed reply buffer cuts or
// overruns them.
TEST_F(CommandWordsTest, LongNamesAndTestConfigurationsComeBackWhole) {
    std::string name(4000, 'n');
    // No effect of this name runs, and the word still reports a stop. What counts here is that all
    // 4,000 characters come back.
    EXPECT_EQ(ProcessCommand("StopEffectByName," + name), "2,1,Stopping Effect," + name + ",,,,,,,,,\n");
    EXPECT_EQ(ProcessCommand("LogLevel," + name + ",debug"),
              "2,0,Error Updating Log Level," + name + ",debug,,,,,,,,,\n");

    std::string label(3000, 'x');
    // The configuration is full of commas, which otherwise separate fields, so SetTestMode has to
    // take everything after the first one as a single text. The label comes last, so finding it
    // again shows that nothing was cut off.
    std::string config = R"({"enabled": 1, "mode": "RGBFill", "color1": 255, "color2": 0, "color3": 0, )"
                         R"("channelSet": "1-30", "cycleMS": 1000, "label": ")" +
                         label + "\"}";
    // The test mode answers lead with a fixed 0 and not with the daemon mode.
    EXPECT_EQ(ProcessCommand("SetTestMode," + config), "0,1,Test Mode Activated,,,,,,,,,\n");
    std::string running = ProcessCommand("GetTestMode");
    EXPECT_EQ(running, ChannelTester::INSTANCE.GetConfig() + "\n");
    EXPECT_NE(running.find(label), std::string::npos);
    EXPECT_EQ(ProcessCommand(R"(SetTestMode,{"enabled": 0})"), "0,1,Test Mode Deactivated,,,,,,,,,\n");
    // When no test runs the answer is a fixed text. Its spacing differs from the configuration
    // just sent, so it is no echo.
    EXPECT_EQ(ProcessCommand("GetTestMode"), "{ \"enabled\": 0 }\n");
}

// ---- Extension GPIO ---------------------------------------------------------

class RecordingPin : public PinCapabilities {
public:
    // The number 60 is the one that OneGPIOProvider answers for and that the words in the test
    // name.
    RecordingPin() : PinCapabilities("P9-12", 60) {}
    // Records the requested mode and direction, "gpio out" for instance, and reports success with
    // 0.
    int configPin(const std::string& mode, bool out) const override {
        configured.push_back(mode + (out ? " out" : " in"));
        return 0;
    }
    bool getValue() const override { return level; }
    void setValue(bool on) const override { level = on; }
    int setupPWM(int) const override { return 0; }
    void setPWMValue(int) const override {}
    // Without PWM support the SoftPWM words have to fail on this pin, although the pin itself is
    // known.
    bool supportPWM() const override { return false; }

    // Mutable because the pin interface is const throughout, even for calls that change the pin.
    mutable std::vector<std::string> configured;
    mutable bool level = false;
};

// Stands in for the board's pin table. It knows one pin by number, and gives the null pin for
// other numbers and for lookups by name.
class OneGPIOProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string&) override { return NULL_PIN_INSTANCE; }
    const PinCapabilities& getPinByGPIO(int gpio) override {
        // The cast gives this branch the base type, so the expression refers to the recording pin
        // itself and what is set through it can be read back in the test.
        return gpio == 60 ? static_cast<const PinCapabilities&>(pin) : NULL_PIN_INSTANCE;
    }
    RecordingPin pin;
};

TEST_F(CommandWordsTest, ExtensionGPIOConfiguresAndSetsKnownPinsOnly) {
    auto* provider = new OneGPIOProvider();
    PinCapabilities::InitGPIO("test", provider);
    // The last filled field of an ExtGPIO answer is the pin's level, not a success flag. After
    // "Output,1" the level is 1, so "Input,0" reports 1 and ignores the 0 that was sent;
    // "Output,0" then brings it to 0. Failed words leave that field empty.
    ExpectAnswers({
        { "SetupExtGPIO,60,Output", "M,1,Configuring GPIO,60,Output,,,,,,,,,\n" },
        { "SetupExtGPIO,60,Input", "M,1,Configuring GPIO,60,Input,,,,,,,,,\n" },
        { "ExtGPIO,60,Output,1", "M,1,Setting GPIO,60,Output,1,1,,,,,,,\n" },
        { "ExtGPIO,60,Input,0", "M,1,Setting GPIO,60,Input,0,1,,,,,,,\n" },
        { "ExtGPIO,60,Output,0", "M,1,Setting GPIO,60,Output,0,0,,,,,,,\n" },
        // No such pin: the null pin would pretend; it answers failure.
        { "SetupExtGPIO,61,Output", "M,0,Configuring GPIO,61,Output,,,,,,,,,\n" },
        { "ExtGPIO,61,Output,1", "M,0,Setting GPIO,61,Output,1,,,,,,,,\n" },
        { "SetupExtGPIO,60,SoftPWM", "M,0,Configuring GPIO,60,SoftPWM,,,,,,,,,\n" },
        { "ExtGPIO,60,SoftPWM,50", "M,0,Setting GPIO,60,SoftPWM,50,,,,,,,,\n" },
    });
    // Two entries from nine words: setting a value does not configure the pin again, and the
    // refused words never got as far as the pin.
    EXPECT_EQ(provider->pin.configured, (std::vector<std::string>{ "gpio out", "gpio in" }));
    // Takes the test's provider out of use again. This comes after the last look at its pin.
    PinCapabilities::InitGPIO("NRPD", nullptr);
}

// ---- The socket -------------------------------------------------------------

const char* const SOCKET_PATH = "/run/nrpd/NRPD";

// The other end of the conversation, a datagram socket bound to a path of its own. Without that
// address the daemon would have nowhere to send its answers. The destructor closes the socket and
// removes the path, which closing alone would leave behind.
struct Client {
    Client() {
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address = Address("/run/nrpd/test-client");
        // Binding fails when the path already exists, so a leftover from an earlier run is removed
        // first.
        unlink(address.sun_path);
        // A constructor cannot use the fatal assertions, so the outcome is kept for the test to
        // check.
        bound = bind(fd, (sockaddr*)&address, sizeof(address)) == 0;
    }
    ~Client() {
        close(fd);
        unlink("/run/nrpd/test-client");
    }
    static sockaddr_un Address(const char* path) {
        sockaddr_un address;
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        // The path has to fit into sun_path with its terminator. The paths used here are short
        // constants.
        strcpy(address.sun_path, path);
        return address;
    }
    bool Send(const char* path, const std::string& text) const {
        sockaddr_un address = Address(path);
        return sendto(fd, text.data(), text.size(), 0, (sockaddr*)&address, sizeof(address)) == (ssize_t)text.size();
    }
    std::optional<std::string> Receive() const {
        // Larger than the longest answer expected here, because a datagram that does not fit its
        // buffer loses the rest.
        std::string buffer(65536, '\0');
        // Does not wait: CommandProc has sent its answers by the time it returns, so an empty
        // queue means that there is no answer.
        ssize_t length = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length < 0)
            return std::nullopt;
        buffer.resize(length);
        return buffer;
    }

    int fd;
    bool bound = false;
};

// The group besides root that may reach the socket.
gid_t ExpectedGroup() {
    struct passwd* user = getpwnam("nrp");
    // On a machine without that account the socket is expected to stay with root's group, 0.
    return user ? user->pw_gid : 0;
}

// Goes once through the socket's life: opening, permissions, two requests, closing, and closing
// again. It expects /run and /tmp to be empty and private, so the caller runs it in its own mount
// namespace. The steps depend on each other, hence the fatal assertions where a later step would
// make no sense.
void CheckSocketLife() {
    time_t before = time(nullptr);
    // A folder left with a wider mode is narrowed.
    ASSERT_EQ(mkdir("/run/nrpd", 0777), 0);
    // The mode given to mkdir is reduced by the umask, to 0755 with a umask of 022 for example.
    // The explicit chmod makes the folder really too wide.
    ASSERT_EQ(chmod("/run/nrpd", 0777), 0);
    int fd = Command_Initialize();
    ASSERT_GE(fd, 0);
    EXPECT_GE(nrpdStartTime, before);
    EXPECT_LE(nrpdStartTime, time(nullptr));

    int flags = fcntl(fd, F_GETFL);
    // Non-blocking, so that a callback reading until the queue is empty gets an error at the end
    // instead of hanging the main loop.
    EXPECT_TRUE(flags & O_NONBLOCK);
    // Close-on-exec keeps programs started by the daemon from inheriting the socket.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    struct stat info;
    ASSERT_EQ(stat("/run/nrpd", &info), 0);
    // The mask removes the file type but keeps the set-id and sticky bits, so one of those would
    // fail the check too.
    EXPECT_EQ(info.st_mode & 07777, 0770u);
    EXPECT_EQ(info.st_gid, ExpectedGroup());
    ASSERT_EQ(stat(SOCKET_PATH, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, ExpectedGroup());
    char target[256] = {};
    // readlink does not terminate its result. The zeroed array and the length one short of it make
    // the target a proper string.
    ASSERT_GT(readlink("/tmp/NRPD", target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, SOCKET_PATH);

    // Two datagrams queued before the callback runs are both answered in one
    // call; a 4,095-byte request gets its long answer in one datagram.
    Client client;
    ASSERT_TRUE(client.bound);
    // The word and its comma take 17 characters, which leaves 4,078 for the name.
    std::string name(4095 - strlen("StopEffectByName,"), 'n');
    ASSERT_TRUE(client.Send(SOCKET_PATH, "Foo"));
    // Sent through the link in /tmp, so that path has to lead to the same socket.
    ASSERT_TRUE(client.Send("/tmp/NRPD", "StopEffectByName," + name));
    CommandProc();
    EXPECT_EQ(client.Receive(), "Invalid command: 'Foo'\n");
    EXPECT_EQ(client.Receive(), "2,1,Stopping Effect," + name + ",,,,,,,,,\n");
    EXPECT_EQ(client.Receive(), std::nullopt);
    char buffer[16];
    // The queue is empty and the descriptor does not block, so the read fails at once with EAGAIN:
    // the one call to CommandProc took both datagrams.
    EXPECT_LT(recv(fd, buffer, sizeof(buffer), 0), 0);
    EXPECT_EQ(errno, EAGAIN);

    CloseCommand();
    EXPECT_NE(access(SOCKET_PATH, F_OK), 0);
    // The descriptor number is no longer open, so asking for its flags fails.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    // A second close must not touch a descriptor or a file that is no longer ours.
    int devNull = open("/dev/null", O_RDONLY);
    // The system hands out the lowest free number, which may be the one just closed. If it is
    // another, the file is moved onto that number and the extra descriptor closed. Either way the
    // old number now belongs to something else.
    if (devNull != fd) {
        ASSERT_EQ(dup2(devNull, fd), fd);
        close(devNull);
    }
    // An ordinary file takes the socket's place, so that a second removal of the path would be
    // noticed.
    int placeholder = open(SOCKET_PATH, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(placeholder, 0);
    close(placeholder);
    CloseCommand();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(access(SOCKET_PATH, F_OK), 0);
    close(fd);
}

// In a private mount namespace, so that neither a daemon's socket on this
// machine nor the test's is touched by the other.
TEST(CommandSocketTest, OpensAnswersAndClosesOnce) {
    // This test has no fixture to set the mode, and the expected answer leads with the player's 2.
    settings.mode = PLAYER_MODE;
    // A non-empty reason means that the private namespace could not be had on this machine. The
    // test is then skipped and not failed.
    std::string skipReason = runWithPrivateRunAndTmp(CheckSocketLife);
    if (!skipReason.empty()) {
        GTEST_SKIP() << skipReason;
    }
}

} // namespace
