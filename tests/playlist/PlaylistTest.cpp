// Playlists: files and their sections, nested playlists, bad and unsafe
// names, sequence files played as playlists, reloading, and playback with
// loops, shuffles, stops, stepping, end positions and inserted playlists.

#include "playlist/Playlist.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "Warnings.h"
#include "fseq/FSEQFile.h"
#include "playlist/PlaylistFixture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

class PlaylistTest : public PlaylistFixture {
protected:
    // Starts the named playlist from its beginning with the file's repeat.
    int PlayFile(const std::string& name, int position = 0, int endPosition = -1) {
        return top->Play(name.c_str(), position, -1, -1, endPosition);
    }

    static Json::Value Include(const std::string& name) {
        Json::Value entry;
        entry["type"] = "playlist";
        entry["name"] = name;
        return entry;
    }

    static Json::Value Plugin(const std::string& note) {
        Json::Value entry = Entry("plugin");
        entry["note"] = note;
        return entry;
    }

    // Makes the file look changed since it was loaded.
    static void TouchLater(const std::string& path) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(10));
    }
};

// ---------------------------------------------------------------- loading

TEST_F(PlaylistTest, SectionsLoadInOrderWithOverallPositionsAndDefaults) {
    Json::Value root;
    root["name"] = "Show";
    root["desc"] = "Evening";
    root["leadIn"] = Marks("L", 2);
    root["mainPlaylist"] = Marks("M", 3);
    root["leadOut"] = Marks("O", 1);
    WritePlaylist("show", root);

    EXPECT_EQ(top->Load("show"), 1);
    EXPECT_EQ(top->GetName(), "Show");
    EXPECT_EQ(top->GetRepeat(), 0);
    EXPECT_EQ(top->GetLoopCount(), 0);
    EXPECT_EQ(top->GetRandom(), 0);
    EXPECT_EQ(top->GetSize(), 0) << "an idle playlist reports no entries";
    EXPECT_THAT(Notes(top->GetLeadIn()), ElementsAre("L1", "L2"));
    EXPECT_THAT(Notes(top->GetMainPlaylist()), ElementsAre("M1", "M2", "M3"));
    EXPECT_THAT(Notes(top->GetLeadOut()), ElementsAre("O1"));
    std::vector<int> positions;
    for (const Playlist::Section* section : { &top->GetLeadIn(), &top->GetMainPlaylist(), &top->GetLeadOut() })
        for (const auto& entry : *section)
            positions.push_back(entry->GetPlaylistIndex());
    EXPECT_THAT(positions, ElementsAre(0, 1, 2, 3, 4, 5));

    ASSERT_EQ(PlayFile("show"), 1);
    EXPECT_EQ(top->GetSize(), 6);
    Json::Value config = top->GetConfig();
    EXPECT_EQ(config["leadIn"].size(), 2u);
    EXPECT_EQ(config["mainPlaylist"][2]["note"], "M3");
    EXPECT_EQ(config["desc"], "Evening");
    top->StopNow(1);
}

TEST_F(PlaylistTest, NestedPlaylistsAreFlattenedIntoTheIncludingSection) {
    // The nested file's other keys are not used.
    Json::Value inner = Document(Marks("I", 1), Entries({ Mark("I2"), Mark("I3") }), Entries({ Mark("I4") }), 1, 7);
    WritePlaylist("inner", inner);
    WritePlaylist("outer", Document(Json::Value(), Entries({ Mark("A"), Include("inner"), Mark("Z") }), Marks("O", 1)));

    top->Load("outer");
    EXPECT_THAT(Notes(top->GetMainPlaylist()), ElementsAre("A", "I1", "I2", "I3", "I4", "Z"));
    EXPECT_THAT(Notes(top->GetLeadOut()), ElementsAre("O1"));
    EXPECT_EQ(top->GetRepeat(), 0);
    EXPECT_EQ(top->GetMainPlaylist()[5]->GetPlaylistIndex(), 5);
}

TEST_F(PlaylistTest, NestingStopsAtTheDepthLimitWithOneMessage) {
    // p0 includes p1, which includes p2 ... each adds its own mark first.
    for (int i = 0; i <= 6; i++) {
        Json::Value main = Entries({ Mark(std::to_string(i)), Include("p" + std::to_string(i + 1)) });
        WritePlaylist("p" + std::to_string(i), Document(Json::Value(), main, Json::Value()));
    }
    top->Load("p0");
    EXPECT_THAT(Notes(top->GetMainPlaylist()), ElementsAre("0", "1", "2", "3", "4"));
    EXPECT_EQ(LogCount("Error, recursive playlist.  Sub-playlist depth exceeded 5 trying to include 'p5'"), 1);

    WritePlaylist("self", Document(Json::Value(), Entries({ Mark("S"), Include("self") }), Json::Value()));
    top->Load("self");
    EXPECT_THAT(Notes(top->GetMainPlaylist()), ElementsAre("S", "S", "S", "S", "S"));
    EXPECT_EQ(LogCount("trying to include 'self'"), 1);
}

TEST_F(PlaylistTest, BadFilesAndEntriesLoadWhatTheyCanWithoutACrash) {
    WriteText(PlaylistPath("broken"), "{ \"mainPlaylist\": [ ");
    EXPECT_EQ(top->Load("broken"), 1);
    EXPECT_TRUE(top->GetMainPlaylist().empty());
    EXPECT_EQ(LogCount("Error loading " + PlaylistPath("broken")), 1);
    EXPECT_EQ(PlayFile("broken"), 0) << "an empty playlist does not start";
    EXPECT_EQ(top->getPlaylistStatus(), 0);

    WriteText(PlaylistPath("array"), "[1, 2, 3]");
    top->Load("array");
    EXPECT_TRUE(top->GetMainPlaylist().empty());

    // Values of the wrong kind, entries that are not objects, unknown and
    // mis-capitalised types, and a nested playlist that does not exist.
    Json::Value odd;
    odd["name"] = Json::Value(Json::objectValue);
    odd["repeat"] = "yes";
    odd["loopCount"] = Json::Value(Json::arrayValue);
    odd["random"] = "2";
    odd["leadIn"] = "not a list";
    odd["mainPlaylist"] = Entries({ Json::Value(5), Json::Value("pause"), Json::Value(), Entry("Pause"),
                                    Entry("mystery"), Include("missing"), Mark("kept") });
    WritePlaylist("odd", odd);
    top->Load("odd");
    EXPECT_THAT(Notes(top->GetMainPlaylist()), ElementsAre("kept"));
    EXPECT_EQ(top->GetRepeat(), 0);
    EXPECT_EQ(top->GetRandom(), 2);
    EXPECT_EQ(LogCount("Unknown Playlist Entry Type: Pause"), 1);
    EXPECT_EQ(LogCount("Unknown Playlist Entry Type: mystery"), 1);
    EXPECT_EQ(LogCount("Error loading " + PlaylistPath("missing")), 1);

    // The name gets ".json" added whatever it ends in.
    WritePlaylist("named", Document(Json::Value(), Marks("M", 1), Json::Value()));
    top->Load("named.json");
    EXPECT_TRUE(top->GetMainPlaylist().empty());
    EXPECT_EQ(LogCount("Error loading " + getNRPMediaDir("/playlists/named.json.json")), 1);
}

TEST_F(PlaylistTest, NamesOutsideThePlaylistsFolderAreRefused) {
    // A playlist that must never be reached through a name.
    WriteText(getNRPMediaDir("/secret.json"), "{ \"mainPlaylist\": [ { \"type\": \"plugin\" } ] }");
    for (const char* name : { "../secret", "/etc/passwd", "sub/../../secret", "..", "../secret.fseq" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(top->Load(name), 0);
        EXPECT_TRUE(top->GetMainPlaylist().empty());
        EXPECT_EQ(top->Play(name, 0, -1, -1, -1), 0);
        EXPECT_FALSE(top->IsPlaying());
    }
    EXPECT_GE(LogCount("Refusing playlist name '../secret'"), 1);
    EXPECT_GE(LogCount("Refusing playlist name '/etc/passwd'"), 1);

    // Nested names are held to the same rule; folders inside are fine.
    std::filesystem::create_directories(getNRPMediaDir("/playlists/sub"));
    WritePlaylist("sub/inner", Document(Json::Value(), Marks("I", 1), Json::Value()));
    WritePlaylist("outer", Document(Json::Value(), Entries({ Include("../secret"), Include("sub/inner") }),
                                    Json::Value()));
    top->Load("outer");
    EXPECT_THAT(Notes(top->GetMainPlaylist()), ElementsAre("I1"));
    std::filesystem::remove(getNRPMediaDir("/secret.json"));
}

TEST_F(PlaylistTest, OnlyRegularFilesAreRead) {
    // Reading a FIFO would block the daemon until something wrote to it.
    ASSERT_EQ(mkfifo(PlaylistPath("fifo").c_str(), 0600), 0);
    EXPECT_EQ(PlayFile("fifo"), 0);
    EXPECT_EQ(LogCount("Error loading " + PlaylistPath("fifo")), 1);
    std::filesystem::create_directories(PlaylistPath("folder"));
    EXPECT_EQ(PlayFile("folder"), 0);
}

// ---------------------------------------------------------------- sequence files as playlists

class SequencePlaylistTest : public PlaylistTest {
protected:
    // A one-frame sequence whose "mf" header names `media`.
    static void WriteSequence(const std::string& name, const std::string& media) {
        std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(getNRPMediaDir("/sequences/" + name), 2,
                                                                  FSEQFile::none);
        ASSERT_TRUE(file);
        file->seqChannelCount = 4;
        file->seqNumFrames = 1;
        FSEQFile::VariableHeader header;
        header.code[0] = 'm';
        header.code[1] = 'f';
        header.data.assign(media.begin(), media.end());
        header.data.push_back(0);
        file->variableHeaders.push_back(header);
        ASSERT_TRUE(file->writeHeader());
        const uint8_t frame[4] = { 1, 2, 3, 4 };
        ASSERT_TRUE(file->addFrame(0, frame));
        ASSERT_TRUE(file->finalize());
    }
};

TEST_F(SequencePlaylistTest, TheSequencesMediaFileIsFoundInTheMusicFolder) {
    WriteText(getNRPMediaDir("/music/Song.mp3"), "audio");
    WriteSequence("show.fseq", "C:\\Users\\me\\Music\\Song.mp3");
    top->Load("show.fseq");
    EXPECT_EQ(top->GetFilename(), getNRPMediaDir("/sequences/show.fseq"));
    EXPECT_EQ(top->GetName(), "show.fseq");
    EXPECT_EQ(LogCount("Generated an on-the-fly playlist for show.fseq/Song.mp3"), 1);
    EXPECT_EQ(LogCount("SanitizeMedia: Checking Raw Music (" + getNRPMediaDir("/music/Song.mp3") + ")"), 1);
    EXPECT_EQ(top->FileHasBeenModified(), 0) << "sequence playlists are never reloaded";
}

TEST_F(SequencePlaylistTest, AMissingMediaFileOrSequenceGivesASequenceOnlyPlaylist) {
    WriteSequence("show.fseq", "/home/me/Gone.mp3");
    top->Load("show.fseq");
    EXPECT_EQ(LogCount("Generated an on-the-fly playlist for show.fseq"), 1);
    EXPECT_EQ(LogCount("Generated an on-the-fly playlist for show.fseq/"), 0);
    const std::string warning = "fseq \"show.fseq\" lists a media file of \"Gone.mp3\" but it can not be found";
    std::list<std::string> warnings = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end());
    WarningHolder::RemoveWarning(warning);

    // A sequence that is not there gives nothing to play, so no start is made.
    EXPECT_EQ(top->Load("absent.fseq"), 1);
    EXPECT_EQ(LogCount("Generated an on-the-fly playlist for absent.fseq"), 0);
    EXPECT_EQ(LogCount("Error loading " + getNRPMediaDir("/sequences/absent.fseq")), 1);
    EXPECT_TRUE(top->GetMainPlaylist().empty());
    EXPECT_EQ(top->Play("absent.fseq", 0, -1, -1, -1), 0);
}

TEST_F(SequencePlaylistTest, MediaNamesAreLookedUpRawThenCleanedInMusicThenVideos) {
    WriteText(getNRPMediaDir("/music/Song.mp3"), "");
    WriteText(getNRPMediaDir("/music/Odd*.mp3"), "");
    WriteText(getNRPMediaDir("/music/Odd.mp3"), "");
    WriteText(getNRPMediaDir("/videos/Clip.mp4"), "");
    struct Case {
        const char* name;
        const char* found;
    };
    for (const Case& c : { Case{ "Song.mp3", "Song.mp3" }, Case{ "So?ng.mp3", "Song.mp3" },
                           Case{ "Odd*.mp3", "Odd*.mp3" }, Case{ "Cl*ip.mp4", "Clip.mp4" },
                           Case{ "Nowhere.mp3", "" }, Case{ "", "" } }) {
        EXPECT_EQ(sanitizeMediaName(c.name), c.found) << c.name;
    }
    EXPECT_EQ(LogCount("SanitizeMedia: Unable to find Media: (Nowhere.mp3)"), 1);
}

// ---------------------------------------------------------------- reloading

TEST_F(PlaylistTest, AChangedFileIsReloadedAtTheEndOfAPassKeepingRepeatAndLoopCount) {
    WritePlaylist("show", Document(Json::Value(), Marks("M", 2), Json::Value(), 1, 3));
    ASSERT_EQ(PlayFile("show"), 1);
    Pass();
    WritePlaylist("show", Document(Json::Value(), Marks("X", 1), Json::Value(), 0, 0));
    TouchLater(PlaylistPath("show"));
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("M1", "M2", "X1", "X1"));
    EXPECT_EQ(LogCount("Playlist .json file has been modified, reloading playlist"), 1);
}

TEST_F(PlaylistTest, AFileThatNoLongerParsesKeepsTheCurrentEntries) {
    WritePlaylist("show", Document(Json::Value(), Marks("M", 2), Json::Value(), 1, 2));
    ASSERT_EQ(PlayFile("show"), 1);
    WriteText(PlaylistPath("show"), "{ broken");
    TouchLater(PlaylistPath("show"));
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("M1", "M2", "M1", "M2"));
    EXPECT_GE(LogCount("Error reloading playlist, continuing with existing copy."), 1);
}

// ---------------------------------------------------------------- sections, loops and shuffles

TEST_F(PlaylistTest, SectionsPlayInOrderWithRepeatAndLoopCount) {
    struct Case {
        int repeat;
        int loopCount;
        std::vector<std::string> played;
        int loopLines;
    };
    for (const Case& c : { Case{ 1, 2, { "L1", "M1", "M2", "M1", "M2", "O1" }, 2 },
                           Case{ 0, 2, { "L1", "M1", "M2", "O1" }, 1 },
                           Case{ 0, 0, { "L1", "M1", "M2", "O1" }, 1 } }) {
        SCOPED_TRACE(c.repeat * 10 + c.loopCount);
        Marked().clear();
        int linesBefore = LogCount("mainPlaylist loop now: ");
        int secondBefore = LogCount("mainPlaylist loop now: 2");
        WritePlaylist("show", Document(Marks("L", 1), Marks("M", 2), Marks("O", 1), c.repeat, c.loopCount));
        ASSERT_EQ(PlayFile("show"), 1);
        RunUntilIdle();
        EXPECT_EQ(Marked(), c.played);
        EXPECT_EQ(top->getPlaylistStatus(), 0);
        EXPECT_EQ(top->GetCurrentState(), "idle");
        EXPECT_EQ(LogCount("mainPlaylist loop now: ") - linesBefore, c.loopLines);
        EXPECT_EQ(LogCount("mainPlaylist loop now: 2") - secondBefore, c.loopLines - 1);
    }
}

TEST_F(PlaylistTest, AnUnlimitedRepeatLoopsUntilAGracefulStop) {
    WritePlaylist("show", Document(Json::Value(), Marks("M", 2), Marks("O", 1), 1, 0));
    ASSERT_EQ(PlayFile("show"), 1);
    for (int i = 0; i < 20; i++)
        Pass();
    EXPECT_EQ(Marked().size(), 21u);
    EXPECT_EQ(top->GetLoop(), 10);
    EXPECT_EQ(LogCount("mainPlaylist repeating for another loop, loopCount == 0"), 10);
    top->StopGracefully(0, 0);
    EXPECT_EQ(top->GetCurrentState(), "stoppingGracefully");
    RunUntilIdle();
    EXPECT_EQ(Marked().back(), "O1");
    EXPECT_EQ(Marked().size(), 22u);
}

TEST_F(PlaylistTest, ShufflingOncePerPlayOrBeforeEveryPass) {
    Json::Value root = Document(Json::Value(), Marks("M", 5), Json::Value(), 1, 12);
    for (int random : { 1, 2 }) {
        SCOPED_TRACE(random);
        srand(7);
        Marked().clear();
        root["random"] = random;
        WritePlaylist("show", root);
        ASSERT_EQ(PlayFile("show"), 1);
        RunUntilIdle();
        ASSERT_EQ(Marked().size(), 60u);
        std::set<std::vector<std::string>> orders;
        for (size_t pass = 0; pass < 12; pass++) {
            std::vector<std::string> order(Marked().begin() + pass * 5, Marked().begin() + pass * 5 + 5);
            std::vector<std::string> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_THAT(sorted, ElementsAre("M1", "M2", "M3", "M4", "M5")) << "every entry once a pass";
            if (pass > 0 && random == 2) {
                EXPECT_NE(order.front(), Marked()[pass * 5 - 1]) << "the entry that ended a pass starts the next";
            }
            orders.insert(order);
        }
        if (random == 1) {
            EXPECT_EQ(orders.size(), 1u);
        } else {
            EXPECT_GT(orders.size(), 1u);
        }
    }
}

TEST_F(PlaylistTest, PlayOnceEntriesAreSkippedOnLaterLoopsUntilTheFileIsLoadedAgain) {
    Json::Value once = Mark("A");
    once["playOnce"] = 1;
    WritePlaylist("show", Document(Json::Value(), Entries({ once, Mark("B") }), Json::Value(), 1, 3));
    ASSERT_EQ(PlayFile("show"), 1);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("A", "B", "B", "B"));
    EXPECT_EQ(LogCount("command item exceeds play count"), 2);
    ASSERT_EQ(PlayFile("show"), 1);
    EXPECT_EQ(Marked().back(), "A");
    top->StopNow(1);
}

// ---------------------------------------------------------------- starting

TEST_F(PlaylistTest, StartPositionsChooseTheFirstEntry) {
    WritePlaylist("show", Document(Marks("L", 2), Marks("M", 5), Json::Value()));
    WritePlaylist("short", Document(Json::Value(), Marks("S", 2), Json::Value()));
    struct Case {
        const char* name;
        int position;
        const char* first;
        int overall;
    };
    for (const Case& c : { Case{ "show", 3, "M2", 4 }, Case{ "show", 99, "L1", 1 }, Case{ "show", 6, "M5", 7 },
                           Case{ "show", -1, "L1", 1 }, Case{ "short", -2, "S1", 1 } }) {
        SCOPED_TRACE(c.position);
        Marked().clear();
        ASSERT_EQ(PlayFile(c.name, c.position), 1);
        EXPECT_THAT(Marked(), ElementsAre(c.first));
        EXPECT_EQ(top->GetPosition(), c.overall);
        top->StopNow(1);
    }
    srand(3);
    ASSERT_EQ(PlayFile("show", -2), 1);
    EXPECT_EQ(Marked().back()[0], 'M') << "a random start picks a main entry";
    top->StopNow(1);
}

TEST_F(PlaylistTest, PlayingTheRunningPlaylistAgainRestartsItWithoutReloading) {
    WritePlaylist("show", Document(Json::Value(), Marks("M", 3), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    Pass();
    WritePlaylist("show", Document(Json::Value(), Marks("X", 3), Json::Value()));
    EXPECT_EQ(top->Play("show", 0, 0, -1, -1), 1);
    EXPECT_THAT(Marked(), ElementsAre("M1", "M2", "M1"));
    EXPECT_EQ(top->GetPosition(), 1);
    top->StopNow(1);
}

TEST_F(PlaylistTest, AnotherPlaylistStartsInAPassASecondAfterTheRunningOneStopped) {
    WritePlaylist("first", Document(Json::Value(), Entries({ Pause(60) }), Json::Value()));
    WritePlaylist("second", Document(Json::Value(), Marks("S", 1), Json::Value()));
    WritePlaylist("third", Document(Json::Value(), Marks("T", 1), Json::Value()));
    struct Case {
        const char* what;
        // Done while the second playlist waits to start.
        std::function<void()> meanwhile;
        std::vector<std::string> marked;
    };
    const Case cases[] = {
        { "nothing", [] {}, { "S1" } },
        { "another start", [this] { PlayFile("third"); }, { "T1" } },
        { "a stop now", [this] { top->StopNow(1); }, {} },
        { "a graceful stop", [this] { top->StopGracefully(1, 0); }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Marked().clear();
        ASSERT_EQ(PlayFile("first"), 1);
        auto stopped = std::chrono::steady_clock::now();
        // Returns at once: neither the lock nor the caller waits.
        ASSERT_EQ(PlayFile("second"), 1);
        EXPECT_TRUE(Marked().empty());
        EXPECT_EQ(top->GetFilename(), PlaylistPath("second"));
        EXPECT_EQ(top->getPlaylistStatus(), 1);
        c.meanwhile();
        if (c.marked.empty()) {
            EXPECT_EQ(top->getPlaylistStatus(), 0);
            EXPECT_EQ(Pass(), 0);
        } else {
            ASSERT_TRUE(PassUntilStarted());
            EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
        }
        EXPECT_EQ(Marked(), c.marked);
        top->StopNow(1);
    }
}

TEST_F(PlaylistTest, AnEntryWhoseCommandStartsItsOwnPlaylistAgainHasItDoneInALaterPass) {
    WritePlaylist("other", Document(Json::Value(), Marks("O", 1), Json::Value()));
    struct Case {
        const char* what;
        std::function<void()> request;
        std::vector<std::string> marked;
    };
    const Case cases[] = {
        { "play it again", [] { Current()->Play("show", -1, 0, -1, -1); }, { "again", "again" } },
        { "restart it in place", [] { Current()->Play("show", 0, 0, -1, -1); }, { "again", "again" } },
        { "restart the entry", [] { Current()->RestartItem(); }, { "again", "again" } },
        { "go back", [] { Current()->PrevItem(); }, { "again", "again" } },
        { "play another", [] { Current()->Play("other", -1, 0, -1, -1); }, { "again", "O1" } },
    };
    // The entry that asks is started by the start itself, or by a pass once
    // a pause of no length before it has ended.
    for (bool startsFirst : { true, false }) {
        Json::Value main = Entries({ Mark("again"), Pause(60) });
        if (!startsFirst)
            main.insert(0, Pause(0));
        WritePlaylist("show", Document(Json::Value(), main, Json::Value()));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (startsFirst ? "" : " from a pass"));
            Marked().clear();
            // Asked for once, so that a start made inside the entry still ends.
            mark->action = [this, &c](const std::string&) {
                if (Marked().size() == 1)
                    c.request();
            };
            int starts = LogCount("Exiting Playlist::Start()");
            ASSERT_EQ(top->Play("show", 0, 0, -1, -1), 1);
            if (!startsFirst)
                Pass();
            EXPECT_THAT(Marked(), ElementsAre("again"));
            EXPECT_EQ(LogCount("Exiting Playlist::Start()"), starts + 1) << "not started inside the entry that asked";
            EXPECT_TRUE(eventually([&] {
                Pass();
                return Marked().size() >= 2;
            }));
            EXPECT_EQ(Marked(), c.marked);
            mark->action = nullptr;
            top->StopNow(1);
        }
    }
}

// ---------------------------------------------------------------- stopping

TEST_F(PlaylistTest, AGracefulStopGoesToTheLeadOutOnceTheCurrentEntryEnds) {
    WritePlaylist("show", Document(Marks("L", 2), Marks("M", 2), Marks("O", 2), 1, 0));
    ASSERT_EQ(PlayFile("show"), 1);
    top->StopGracefully(1, 0);
    EXPECT_EQ(top->getPlaylistStatus(), 2);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("L1", "O1", "O2"));

    // In the lead-out only the status changes.
    Marked().clear();
    ASSERT_EQ(PlayFile("show", 4), 1);
    top->StopGracefully(1, 0);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("O1", "O2"));
}

TEST_F(PlaylistTest, AStopAfterTheLoopFinishesThePassFirst) {
    for (bool leadOut : { true, false }) {
        SCOPED_TRACE(leadOut);
        Marked().clear();
        WritePlaylist("show", Document(Json::Value(), Marks("M", 3), leadOut ? Marks("O", 1) : Json::Value(), 1, 0));
        ASSERT_EQ(PlayFile("show"), 1);
        Pass();
        top->StopGracefully(0, 1);
        EXPECT_EQ(top->GetCurrentState(), "stoppingAfterLoop");
        RunUntilIdle();
        std::vector<std::string> expected = { "M1", "M2", "M3" };
        if (leadOut)
            expected.push_back("O1");
        EXPECT_EQ(Marked(), expected);
    }
    EXPECT_EQ(LogCount("Stopping Gracefully after loop. Empty leadOut, setting to Idle state"), 1);
}

TEST_F(PlaylistTest, AStopNowEndsAtOnce) {
    WritePlaylist("show", Document(Json::Value(), Entries({ Pause(60), Mark("never") }), Marks("O", 1)));
    ASSERT_EQ(PlayFile("show"), 1);
    EXPECT_EQ(top->StopNow(1), 1);
    EXPECT_EQ(top->getPlaylistStatus(), 0);
    EXPECT_FALSE(top->IsPlaying());
    EXPECT_EQ(top->GetCurrentSection(), "New");
    EXPECT_TRUE(Marked().empty());
    // Processing an idle playlist reports the bad position and changes nothing.
    EXPECT_EQ(Pass(), 0);
    EXPECT_EQ(LogCount("Section position 0 is outside of section New"), 1);
    // Nor does a graceful stop.
    top->StopGracefully(1, 1);
    EXPECT_EQ(top->getPlaylistStatus(), 0);
    EXPECT_EQ(top->GetCurrentState(), "idle");
}

TEST_F(PlaylistTest, AnEndPositionStopsAfterThatEntry) {
    WritePlaylist("show", Document(Json::Value(), Marks("M", 5), Json::Value()));
    ASSERT_EQ(PlayFile("show", 0, 2), 1);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("M1", "M2", "M3"));
    EXPECT_EQ(LogCount("Stopping after end position"), 1);
}

TEST_F(PlaylistTest, ACommandThatStopsItsOwnPlaylistIsSafe) {
    // The running entry's playlist is emptied under it while its command runs.
    mark->action = [](const std::string& tag) {
        if (tag == "stop")
            Current()->StopNow(1);
    };
    WritePlaylist("show", Document(Json::Value(), Entries({ Mark("go"), Mark("stop"), Mark("never") }),
                                   Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("go", "stop"));
    EXPECT_EQ(top->getPlaylistStatus(), 0);

    WritePlaylist("first", Document(Json::Value(), Entries({ Mark("stop") }), Json::Value()));
    EXPECT_EQ(PlayFile("first"), 1);
    EXPECT_FALSE(top->IsPlaying());
}

// ---------------------------------------------------------------- pausing and stepping

TEST_F(PlaylistTest, PausingKeepsAStopRequestAndOnlyPausableEntriesPause) {
    WritePlaylist("show", Document(Json::Value(), Entries({ Pause(60), Mark("after") }), Marks("O", 1), 1, 0));
    ASSERT_EQ(PlayFile("show"), 1);
    top->Pause();
    EXPECT_EQ(top->getPlaylistStatus(), 5);
    EXPECT_TRUE(top->IsPlaying());
    top->NextItem();
    EXPECT_EQ(top->GetPosition(), 1) << "stepping does nothing while paused";
    top->Resume();
    EXPECT_EQ(top->getPlaylistStatus(), 1);

    // A graceful stop on a paused playlist that is not the current one
    // (a parent whose inserted playlist plays) survives until it resumes.
    top->Pause();
    playlist = nullptr;
    top->StopGracefully(0, 0);
    EXPECT_EQ(top->getPlaylistStatus(), 5);
    playlist = top.get();
    top->Resume();
    EXPECT_EQ(top->getPlaylistStatus(), 2);
    top->StopNow(1);

    // A command entry cannot pause.
    WritePlaylist("wait", Document(Json::Value(), Entries({ Mark("A") }), Json::Value()));
    ASSERT_EQ(PlayFile("wait"), 1);
    top->Pause();
    EXPECT_EQ(top->getPlaylistStatus(), 1);
    top->StopNow(1);
}

TEST_F(PlaylistTest, NextPreviousAndRestartMoveBetweenEntries) {
    // Plug-in entries play until something stops them.
    auto plugins = [](const std::string& prefix, int count) {
        Json::Value list(Json::arrayValue);
        for (int i = 1; i <= count; i++)
            list.append(Plugin(prefix + std::to_string(i)));
        return list;
    };
    enum Action { NEXT, PREV, RESTART };
    struct Case {
        int leadIn, main, leadOut, repeat;
        int start; // 0-based overall position
        Action action;
        int expected; // 1-based position afterwards; 0: idle after the next pass
    };
    const Case cases[] = {
        { 2, 2, 2, 0, 0, NEXT, 2 },    { 2, 2, 2, 0, 1, NEXT, 3 },    { 2, 2, 2, 0, 2, NEXT, 4 },
        { 2, 2, 2, 1, 3, NEXT, 3 },    { 2, 2, 2, 0, 3, NEXT, 5 },    { 2, 2, 2, 0, 4, NEXT, 6 },
        { 2, 2, 2, 0, 5, NEXT, 0 },    { 0, 1, 0, 0, 0, NEXT, 0 },    { 1, 0, 0, 0, 0, NEXT, 0 },
        { 2, 2, 2, 0, 0, PREV, 1 },    { 2, 2, 2, 0, 1, PREV, 1 },    { 2, 2, 2, 1, 2, PREV, 4 },
        { 2, 2, 2, 0, 2, PREV, 2 },    { 0, 2, 0, 0, 0, PREV, 1 },    { 2, 2, 2, 0, 4, PREV, 4 },
        { 2, 2, 2, 0, 3, RESTART, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.leadIn << c.main << c.leadOut << " repeat " << c.repeat << " start "
                                        << c.start << " action " << c.action);
        WritePlaylist("steps", Document(c.leadIn ? plugins("L", c.leadIn) : Json::Value(),
                                        c.main ? plugins("M", c.main) : Json::Value(),
                                        c.leadOut ? plugins("O", c.leadOut) : Json::Value(), c.repeat));
        ASSERT_EQ(PlayFile("steps", c.start), 1);
        ASSERT_EQ(top->GetPosition(), c.start + 1);
        if (c.action == NEXT)
            top->NextItem();
        else if (c.action == PREV)
            top->PrevItem();
        else
            top->RestartItem();
        if (c.expected == 0) {
            EXPECT_TRUE(top->IsPlaying()) << "the stopped entry ends its section on the next pass";
            Pass();
            EXPECT_FALSE(top->IsPlaying());
            continue;
        }
        EXPECT_EQ(top->GetPosition(), c.expected);
        Json::Value entry = top->GetCurrentEntry();
        EXPECT_EQ(entry["isPlaying"], 1);
        if (c.action == RESTART) {
            EXPECT_EQ(entry["playCount"], 2);
        }
        top->StopNow(1);
    }
}

// ---------------------------------------------------------------- inserted playlists

TEST_F(PlaylistTest, AnImmediateInsertPausesTheEntryAndResumesItAfterwards) {
    WritePlaylist("show", Document(Json::Value(), Entries({ Pause(60), Mark("after") }), Json::Value()));
    WritePlaylist("insert", Document(Json::Value(), Marks("I", 2), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    top->InsertPlaylistImmediate("insert");
    EXPECT_EQ(top->getPlaylistStatus(), 5);

    Pass();
    ASSERT_NE(Current(), top.get());
    Playlist* child = Current();
    EXPECT_EQ(child->GetParent(), top.get());
    EXPECT_THAT(Marked(), ElementsAre("I1", "I2"));
    Pass();
    EXPECT_EQ(Current(), top.get()) << "the inserted playlist hands back when it ends";
    EXPECT_EQ(top->getPlaylistStatus(), 1);
    Pass();
    EXPECT_EQ(top->GetPosition(), 1);
    EXPECT_GT(top->GetCurrentEntry()["remaining"].asInt(), 50) << "the pause continues where it was";
    top->StopNow(1);
}

TEST_F(PlaylistTest, AnInsertAsNextPlaysBetweenTheCurrentAndTheNextEntry) {
    WritePlaylist("show", Document(Json::Value(), Marks("M", 2), Json::Value()));
    WritePlaylist("insert", Document(Json::Value(), Marks("I", 1), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    top->InsertPlaylistAsNext("insert");
    EXPECT_EQ(top->getPlaylistStatus(), 1);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("M1", "I1", "M2"));

    // Inserting into an idle playlist plays the inserted one itself.
    top->InsertPlaylistAsNext("insert");
    EXPECT_EQ(top->GetFilename(), PlaylistPath("insert"));
    EXPECT_EQ(Marked().back(), "I1");
    RunUntilIdle();
}

TEST_F(PlaylistTest, AnInsertedPlaylistThatCannotStartLetsTheParentContinue) {
    WritePlaylist("show", Document(Json::Value(), Entries({ Pause(60) }), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    top->InsertPlaylistImmediate("missing");
    Pass();
    EXPECT_EQ(Current(), top.get());
    EXPECT_EQ(top->getPlaylistStatus(), 1);
    top->StopNow(1);
}

TEST_F(PlaylistTest, AnInsertedPlaylistReplacedAtItsEndPositionIsDeletedOnlyAfterItsPass) {
    // show pauses for "first", which stops at its end position and hands over
    // to "second" inside its own pass; "first" must outlive that pass.
    WritePlaylist("show", Document(Json::Value(), Entries({ Pause(60) }), Json::Value()));
    WritePlaylist("first", Document(Json::Value(), Entries({ Plugin("F") }), Json::Value()));
    WritePlaylist("second", Document(Json::Value(), Marks("S", 1), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    top->InsertPlaylistImmediate("first", 0, 0);
    Pass();
    Playlist* first = Current();
    ASSERT_NE(first, top.get());
    first->InsertPlaylistAsNext("second");
    first->NextItem();
    Pass();
    EXPECT_THAT(Marked(), ElementsAre("S1"));
    EXPECT_EQ(Current(), top.get());
    EXPECT_EQ(top->getPlaylistStatus(), 1);
    Pass();
    EXPECT_EQ(top->GetPosition(), 1);
    top->StopNow(1);
}

TEST_F(PlaylistTest, AGracefulStopInAnInsertedPlaylistAlsoStopsItsParent) {
    WritePlaylist("show", Document(Json::Value(), Entries({ Pause(60), Mark("skipped") }), Marks("O", 1), 1));
    WritePlaylist("insert", Document(Json::Value(), Marks("I", 2), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    top->InsertPlaylistImmediate("insert");
    Pass();
    Current()->StopGracefully(1, 0);
    EXPECT_EQ(top->getPlaylistStatus(), 5) << "the paused parent keeps the request for its resume";
    Pass();
    ASSERT_EQ(Current(), top.get());
    EXPECT_EQ(top->getPlaylistStatus(), 2);
    // The parent's pause entry ends early; then the lead-out plays.
    top->GetMainPlaylist()[0]->Stop();
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAre("I1", "I2", "O1"));
}

// ---------------------------------------------------------------- status and MQTT control

TEST_F(PlaylistTest, PositionsAndStatusDocuments) {
    WritePlaylist("show", Document(Marks("L", 2), Entries({ Plugin("M1"), Plugin("M2") }), Json::Value()));
    EXPECT_EQ(top->GetInfo()["currentState"], "idle");
    EXPECT_EQ(top->GetInfo()["blankAtEnd"], 0);
    EXPECT_TRUE(top->GetCurrentEntry().isNull());
    ASSERT_EQ(PlayFile("show", 3), 1);
    EXPECT_EQ(top->GetPosition(), 4);
    Json::Value info = top->GetInfo();
    EXPECT_EQ(info["name"], "test");
    EXPECT_EQ(info["size"], 4);
    EXPECT_EQ(info["blankAtEnd"], 1);
    EXPECT_EQ(info["currentEntry"]["note"], "M2");
    Json::Value config = top->GetConfig();
    EXPECT_FALSE(config.isMember("leadOut"));
    EXPECT_TRUE(config.isMember("configTime"));
    top->StopNow(1);
}

TEST_F(PlaylistTest, TheIdleDaemonStatusKeepsTheKeysItDoesNotWrite) {
    Json::Value status;
    status["seconds_elapsed"] = "kept";
    status["other"] = 1;
    top->GetCurrentStatus(status);
    EXPECT_EQ(status["repeat_mode"], "0") << "a text while idle";
    EXPECT_EQ(status["seconds_elapsed"], "kept");
    EXPECT_EQ(status["other"], 1);
    EXPECT_EQ(status["current_playlist"]["playlist"], "");
    EXPECT_EQ(status["current_playlist"]["count"], "0");
    EXPECT_EQ(status["current_playlist"]["index"], "0");
    EXPECT_EQ(status["seconds_played"], "0");
    EXPECT_EQ(status["time_remaining"], "00:00");

    Json::Value mqttStatus = top->GetMqttStatusJSON();
    EXPECT_EQ(mqttStatus["status"], "idle");
    EXPECT_TRUE(mqttStatus["activePlaylists"].isArray());
    EXPECT_EQ(mqttStatus["activePlaylists"].size(), 0u);
}

TEST_F(PlaylistTest, ThePlayingDaemonStatusNamesThePlaylistWithoutFolderOrExtension) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        { "plain", "plain" },      { "my.show", "my" },         { "a/b/c.d.json", "c.d" },
        { "win\\dows.x", "dows" }, { "seq.fseq", "seq.fseq" }, { "dir/seq.fseq", "seq.fseq" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value root = Document(Marks("L", 1), Entries({ Pause(60), Pause(30) }), Json::Value(), 1);
        root["name"] = c.name;
        root["desc"] = "evening";
        WritePlaylist("show", root);
        ASSERT_EQ(top->Play("show", 2, -1, -1, -1), 1);
        Json::Value status;
        top->GetCurrentStatus(status);
        EXPECT_EQ(status["current_playlist"]["playlist"], c.shown);
        EXPECT_EQ(status["current_playlist"]["description"], "evening");
        EXPECT_EQ(status["current_playlist"]["type"], "pause");
        EXPECT_EQ(status["current_playlist"]["count"], "3");
        EXPECT_EQ(status["current_playlist"]["index"], "3");
        EXPECT_EQ(status["repeat_mode"], 1) << "a number while playing";
        EXPECT_EQ(status["current_sequence"], "");
        EXPECT_EQ(status["seconds_played"], "0");
        EXPECT_EQ(status["seconds_elapsed"], "0");
        // 30 s less what has passed since the start, truncated.
        EXPECT_THAT(status["seconds_remaining"].asString(), ::testing::AnyOf("29", "30"));
        EXPECT_EQ(status["time_elapsed"], "00:00");
        top->StopNow(1);
    }
}

TEST_F(PlaylistTest, TheMqttStatusCarriesTheCurrentEntrysOwnStatus) {
    Json::Value root = Document(Json::Value(), Entries({ Mark("first"), Pause(60) }), Json::Value(), 1);
    root["desc"] = "evening";
    WritePlaylist("show", root);
    ASSERT_EQ(top->Play("show", 1, -1, -1, -1), 1);
    Json::Value status = top->GetMqttStatusJSON();
    EXPECT_EQ(status["status"], "playing");
    ASSERT_EQ(status["activePlaylists"].size(), 1u);
    const Json::Value& active = status["activePlaylists"][0];
    EXPECT_EQ(active["name"], "test");
    EXPECT_EQ(active["repeat"], 1);
    EXPECT_EQ(active["description"], "evening");
    ASSERT_EQ(active["currentItems"].size(), 1u);
    EXPECT_EQ(active["currentItems"][0]["type"], "pause");
    EXPECT_EQ(active["currentItems"][0], top->GetMainPlaylist()[1]->GetMqttStatus());
    top->StopNow(1);
}

// Entries without a length (commands, a sequence whose file is missing) take
// no room on the playlist's time line.
class PlaylistPositionTest : public PlaylistTest {
protected:
    void SetUp() override {
        PlaylistTest::SetUp();
        Json::Value missing = Entry("sequence");
        missing["sequenceName"] = "missing.fseq";
        // Overall positions: 0 mark, 1 pause 10 s | 2 pause 60 s, 3 mark,
        // 4 pause 30 s, 5 missing sequence | 6 pause 5 s.
        WritePlaylist("timeline", Document(Entries({ Mark("L"), Pause(10) }),
                                           Entries({ Pause(60), Mark("M"), Pause(30), missing }),
                                           Entries({ Pause(5) })));
        ASSERT_TRUE(top->Load("timeline"));
    }
};

TEST_F(PlaylistPositionTest, FindsTheEntryForAnOffsetSkippingEntriesWithoutALength) {
    struct Case {
        uint64_t ms;
        int position;
        uint64_t left;
    };
    const Case cases[] = {
        { 0, 1, 0 },           { 9999, 1, 9999 },   { 10000, 2, 0 },  { 69999, 2, 59999 },
        { 70000, 4, 0 },       { 100000, 6, 0 },    { 104999, 6, 4999 }, { 105000, -1, 0 },
        { UINT64_MAX, -1, 0 },
    };
    for (const Case& c : cases) {
        uint64_t ms = c.ms;
        EXPECT_EQ(top->FindPosForMS(ms), c.position) << c.ms;
        EXPECT_EQ(ms, c.left) << c.ms;
    }
}

TEST_F(PlaylistPositionTest, EntriesStartAfterTheLengthsBeforeThem) {
    const std::pair<int, uint64_t> cases[] = {
        { 0, 0 }, { 1, 0 }, { 2, 10000 }, { 3, 70000 }, { 4, 70000 }, { 5, 100000 }, { 6, 100000 },
        { 7, 105000 }, { -1, 105000 },
    };
    for (const auto& [position, start] : cases)
        EXPECT_EQ(top->GetPosStartInMS(position), start) << position;
}

TEST_F(PlaylistPositionTest, TheCurrentPositionCountsTheSectionsBeforeIt) {
    int position = 99;
    uint64_t offset = 99;
    EXPECT_EQ(top->GetCurrentPosInMS(position, offset), 0u) << "idle";
    EXPECT_EQ(position, -1);
    EXPECT_EQ(offset, 0u);

    const std::pair<int, uint64_t> cases[] = { { 1, 0 }, { 2, 10000 }, { 4, 70000 }, { 6, 100000 } };
    for (const auto& [start, before] : cases) {
        SCOPED_TRACE(start);
        ASSERT_EQ(top->Play("timeline", start, 0, -1, -1), 1);
        uint64_t total = top->GetCurrentPosInMS(position, offset);
        EXPECT_EQ(position, start);
        EXPECT_LT(offset, 5000u) << "the pause entry has only just begun";
        EXPECT_EQ(total, before + offset);
        EXPECT_GE(top->GetCurrentPosInMS(), total);
        top->StopNow(1);
    }
}

TEST_F(PlaylistPositionTest, OnlySequenceEntriesNameASequenceFile) {
    for (int position : { 0, 1, 6, 42 }) {
        std::string sequenceName = "unchanged";
        std::string mediaName = "unchanged";
        top->GetFilenamesForPos(position, sequenceName, mediaName);
        EXPECT_EQ(sequenceName, "unchanged") << position;
        EXPECT_EQ(mediaName, "unchanged") << position;
    }
    std::string sequenceName;
    std::string mediaName = "unchanged";
    top->GetFilenamesForPos(5, sequenceName, mediaName);
    EXPECT_EQ(sequenceName, "missing.fseq");
    EXPECT_EQ(mediaName, "unchanged");
}

TEST_F(PlaylistTest, MQTTMessagesReachWhicheverPlaylistIsCurrent) {
    WritePlaylist("show", Document(Json::Value(), Entries({ Plugin("A"), Plugin("B"), Plugin("C") }), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    EXPECT_TRUE(Playlist::HandleCurrentMQTTMessage("anything/next", ""));
    EXPECT_EQ(top->GetPosition(), 2);
    EXPECT_TRUE(Playlist::HandleCurrentMQTTMessage("show/prev", ""));
    EXPECT_EQ(top->GetPosition(), 1);
    EXPECT_TRUE(Playlist::HandleCurrentMQTTMessage("x/repeat", "1"));
    EXPECT_EQ(top->GetRepeat(), 1);
    EXPECT_TRUE(Playlist::HandleCurrentMQTTMessage("repeat/set", "0"));
    EXPECT_EQ(top->GetRepeat(), 0);
    EXPECT_EQ(LogCount("playlist/repeat/set is deprecated and will be removed in a future release"), 1);
    EXPECT_FALSE(Playlist::HandleCurrentMQTTMessage("noslash", ""));
    EXPECT_FALSE(Playlist::HandleCurrentMQTTMessage("x/unknown", ""));
    EXPECT_EQ(LogCount("Ignoring Invalid playlist topic: playlist/noslash"), 1);

    // While an inserted playlist plays, messages reach it.
    WritePlaylist("insert", Document(Json::Value(), Entries({ Plugin("I1"), Plugin("I2") }), Json::Value()));
    top->NextItem();
    top->NextItem();
    top->InsertPlaylistAsNext("insert");
    top->NextItem();
    Pass();
    ASSERT_NE(Current(), top.get());
    EXPECT_TRUE(Playlist::HandleCurrentMQTTMessage("x/next", ""));
    EXPECT_EQ(Current()->GetPosition(), 2);
    EXPECT_TRUE(Playlist::HandleCurrentMQTTMessage("ALLPLAYLISTS/stop/now", ""));
    EXPECT_EQ(Current(), top.get());
    EXPECT_TRUE(Playlist::HandleCurrentMQTTMessage("ALLPLAYLISTS/stop/now", ""));
    EXPECT_FALSE(top->IsPlaying());

    playlist = nullptr;
    EXPECT_FALSE(Playlist::HandleCurrentMQTTMessage("x/next", ""));
}

TEST_F(PlaylistTest, ControlFromAnotherThreadWhileThePlayerPasses) {
    // What HTTP and MQTT threads do while the main loop plays, inserted
    // playlists coming and going under them.
    WritePlaylist("show", Document(Marks("L", 1), Marks("M", 3), Marks("O", 1), 1, 0));
    WritePlaylist("insert", Document(Json::Value(), Marks("I", 2), Json::Value()));
    ASSERT_EQ(PlayFile("show"), 1);
    std::atomic<bool> done{ false };
    std::thread control([this, &done] {
        for (int i = 0; !done; i++) {
            Playlist::HandleCurrentMQTTMessage(i % 2 ? "x/next" : "x/prev", "");
            top->InsertPlaylistAsNext("insert");
            top->GetConfigStr();
            top->GetPosition();
            std::this_thread::yield();
        }
    });
    for (int pass = 0; pass < 300; pass++)
        Pass();
    done = true;
    control.join();
    while (Current() != top.get())
        Current()->StopNow(1);
    top->StopNow(1);
    EXPECT_FALSE(top->IsPlaying());
    EXPECT_GT(Marked().size(), 50u);
}

} // namespace
