// The remap entry: the keys it needs, the remap it adds to the processors
// (1-based in the file, 0-based in the processor), the matching remove, the
// refusal of remaps outside the channel buffer, and removes racing a reload
// of the processor file.

#include "playlist/PlaylistEntryRemap.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/processors/RemapOutputProcessor.h"
#include "playlist/PlaylistFixture.h"

namespace {

// Plays remap entries against the global outputProcessors list and compares what the list then
// holds with plain Remap values. Config builds the entry's JSON with 1-based channels, Make runs
// Init on it, and Play also starts it and expects it to finish within StartPlaying. Remaps reads
// the list back, 0-based and in order. The list is shared by all tests here, so SetUp and TearDown
// both empty it. The last test runs removes on its own thread while a second thread keeps
// reloading the list.
struct Remap {
    int source, destination, count, loops, reverse;
    // The defaulted comparison covers all five fields, which lets whole vectors of remaps be
    // compared with EXPECT_EQ.
    bool operator==(const Remap&) const = default;
};

class PlaylistEntryRemapTest : public PlaylistFixture {
protected:
    void SetUp() override {
        PlaylistFixture::SetUp();
        outputProcessors.removeAll();
    }
    // Undoes SetUp in reverse: the processors go first, while the fixture is still up.
    void TearDown() override {
        outputProcessors.removeAll();
        PlaylistFixture::TearDown();
    }

    static Json::Value Config(const std::string& action, int source, int destination, int count, int loops) {
        Json::Value config = Entry("remap");
        config["action"] = action;
        config["source"] = source;
        config["destination"] = destination;
        config["count"] = count;
        config["loops"] = loops;
        return config;
    }

    // The entry is returned even when Init is expected to refuse it, so callers pass 0 for
    // expectInit and must not start the result.
    static std::unique_ptr<PlaylistEntryRemap> Make(Json::Value config, int expectInit = 1) {
        auto entry = std::make_unique<PlaylistEntryRemap>(nullptr);
        EXPECT_EQ(entry->Init(config), expectInit) << config.toStyledString();
        return entry;
    }

    // Each call makes a new entry, which is why the play count is 1 however often the same config
    // is played.
    static void Play(const Json::Value& config) {
        auto entry = Make(config);
        EXPECT_EQ(entry->StartPlaying(), 1);
        EXPECT_TRUE(entry->IsFinished());
        EXPECT_EQ(entry->GetPlayCount(), 1);
    }

    // The remaps in the processor list, in order.
    static std::vector<Remap> Remaps() {
        std::vector<Remap> remaps;
        // The callback returns false for each processor, so the search never stops at a match and
        // visits the whole list. Processors of another type fail the cast and are skipped.
        outputProcessors.find([&](OutputProcessor* processor) {
            if (auto* r = dynamic_cast<RemapOutputProcessor*>(processor))
                remaps.push_back({ r->getSourceChannel(), r->getDestChannel(), r->getCount(), r->getLoops(),
                                   r->getReverse() });
            return false;
        });
        return remaps;
    }
};

TEST_F(PlaylistEntryRemapTest, EachRequiredKeyIsCheckedInOrderAndReverseIsOptional) {
    struct Case {
        std::vector<const char*> missing;
        const char* logged; // null: accepted
    };
    // Cases with two missing keys show the order of the checks: source is reported before count,
    // and count before loops. The last case removes nothing and still has no reverse key, so it
    // must be accepted.
    const Case cases[] = {
        { { "action" }, "Missing action entry" },
        { { "source" }, "Missing source entry" },
        { { "destination" }, "Missing destination entry" },
        { { "loops" }, "Missing loops entry" },
        { { "count", "loops" }, "Missing count entry" },
        { { "source", "count" }, "Missing source entry" },
        { {}, nullptr },
    };
    for (const Case& c : cases) {
        Json::Value config = Config("add", 1, 101, 3, 1);
        for (const char* key : c.missing)
            config.removeMember(key);
        // Log lines add up over the cases, so each case compares with the counts taken just before
        // it. The total may rise by one only, even when two keys are missing.
        int before = LogCount("Missing ");
        int named = c.logged ? LogCount(c.logged) : 0;
        Make(config, c.logged ? 0 : 1);
        EXPECT_EQ(LogCount("Missing "), before + (c.logged ? 1 : 0)) << c.missing.size();
        if (c.logged)
            EXPECT_EQ(LogCount(c.logged), named + 1) << c.logged;
    }
    // Two cases lack count, but the one that also lacks source stops there, leaving a single count
    // message.
    EXPECT_EQ(LogCount("Missing count entry"), 1);
}

TEST_F(PlaylistEntryRemapTest, AnAddCopiesTheChannelsFromTheNextFrameOnAndReportsThemOneBased) {
    Json::Value config = Config("add", 1, 101, 3, 1);
    auto entry = Make(config);
    EXPECT_EQ(entry->StartPlaying(), 1);
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_EQ(Remaps(), (std::vector<Remap>{ { 0, 100, 3, 1, 0 } }));

    // Large enough for the highest channel used, index 103. The value 14 lies just past the count
    // of 3, so index 103 must stay 0, which shows that the copy stops in time.
    std::vector<uint8_t> frame(1024, 0);
    frame[0] = 11;
    frame[1] = 12;
    frame[2] = 13;
    frame[3] = 14;
    outputProcessors.ProcessData(frame.data());
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 100, frame.begin() + 104), (std::vector<uint8_t>{ 11, 12, 13, 0 }));

    Json::Value reported = entry->GetConfig();
    EXPECT_EQ(reported["source"], 1);
    EXPECT_EQ(reported["destination"], 101);
    EXPECT_EQ(reported["count"], 3);
    EXPECT_EQ(reported["loops"], 1);
    EXPECT_EQ(reported["action"], "add");
    // Played entries dump themselves at debug level.
    EXPECT_EQ(LogCount("Source Channel     : 0"), 1);
    EXPECT_EQ(LogCount("Destination Channel: 100"), 1);

    // Channel 0 in the file is the first channel, as 1 is.
    Play(Config("add", 0, 0, 2, 2));
    // A file value of 0 stays 0 instead of becoming -1. It is reported as 1, because the report
    // adds one to the stored channel.
    EXPECT_EQ(Remaps().back(), (Remap{ 0, 0, 2, 2, 0 }));
    EXPECT_EQ(Make(Config("remove", 0, 0, 2, 2))->GetConfig()["source"], 1);
}

TEST_F(PlaylistEntryRemapTest, ARemoveTakesOutTheFirstExactMatchOnly) {
    Json::Value reversed = Config("add", 1, 101, 3, 1);
    reversed["reverse"] = 1;
    Play(Config("add", 1, 101, 3, 1));
    Play(reversed);
    Play(Config("add", 1, 101, 3, 1));
    ASSERT_EQ(Remaps().size(), 3u);

    // Any one of the five numbers differing, or another action word, leaves the list alone.
    Json::Value otherReverse = Config("remove", 1, 101, 3, 1);
    // The list holds remaps with reverse 0 and 1, so 2 matches none of them.
    otherReverse["reverse"] = 2;
    // Action words are case-sensitive: "Add" and "ADD" do not add. Play still expects each of
    // these entries to start and finish normally.
    for (const Json::Value& config : { otherReverse, Config("remove", 2, 101, 3, 1), Config("remove", 1, 101, 3, 2),
                                       Config("Add", 1, 101, 3, 1), Config("ADD", 1, 101, 3, 1),
                                       Config("delete", 1, 101, 3, 1) })
        Play(config);
    ASSERT_EQ(Remaps().size(), 3u);

    // One per play, the one added first; the reversed one stays.
    Play(Config("remove", 1, 101, 3, 1));
    // From plain, reversed, plain the list becomes reversed, plain. Had the last match been taken,
    // the reversed remap would now be second.
    EXPECT_EQ(Remaps(), (std::vector<Remap>{ { 0, 100, 3, 1, 1 }, { 0, 100, 3, 1, 0 } }));
    Play(Config("remove", 1, 101, 3, 1));
    EXPECT_EQ(Remaps(), (std::vector<Remap>{ { 0, 100, 3, 1, 1 } }));
    // No plain remap is left to match, and the entry must still play without an error.
    Play(Config("remove", 1, 101, 3, 1));
    EXPECT_EQ(Remaps().size(), 1u);
    reversed["action"] = "remove";
    Play(reversed);
    EXPECT_TRUE(Remaps().empty());
}

TEST_F(PlaylistEntryRemapTest, AnAddOutsideTheChannelBufferIsRefused) {
    struct Case {
        int source, destination, count, loops, reverse;
        bool accepted;
    };
    // Destination 8388606 is index 8388605, and three channels from there end at 8388607, the last
    // index. In the fourth case 8000000 + 100000 * 4 = 8400000 runs past the end. A count of 3
    // with 1 << 30 loops gives 3221225472, more than a 32-bit int holds, and INT_MIN has no int
    // value below it for the step to 0-based.
    const Case cases[] = {
        { 1, 8388606, 3, 1, 0, true },  // ends on the last channel
        { 1, 8388607, 3, 1, 0, false }, // one past it
        { 8388608, 1, 2, 1, 0, false },
        { 1, 8000001, 100000, 4, 0, false },
        { 1, 101, 3, 1 << 30, 0, false },
        { -5, 101, 3, 1, 0, false },
        { 1, -1, 3, 1, 0, false },
        { 1, 101, -3, 1, 0, false },
        { 1, 101, 3, -1, 0, false },
        { 1, 101, 4, 1, 2, false }, // RGB pixels need a count in threes
        { INT_MIN, 101, 3, 1, 0, false },
        { INT_MAX, 101, 3, 1, 0, false },
    };
    for (const Case& c : cases) {
        Json::Value config = Config("add", c.source, c.destination, c.count, c.loops);
        config["reverse"] = c.reverse;
        int refusals = LogCount("Refusing remap");
        // The refusal comes from Init, so a bad remap is stopped before it can be started.
        auto entry = Make(config, c.accepted ? 1 : 0);
        EXPECT_EQ(LogCount("Refusing remap"), refusals + (c.accepted ? 0 : 1)) << c.source << " " << c.destination;
        if (c.accepted)
            entry->StartPlaying();
    }
    EXPECT_EQ(Remaps(), (std::vector<Remap>{ { 0, 8388605, 3, 1, 0 } }));

    // A remove adds nothing, so it needs no such check.
    Play(Config("remove", 1, 8388607, 3, 1));
    EXPECT_EQ(Remaps().size(), 1u);
}

// Reloading the processor file deletes every processor, also one that a
// remove entry has just found; the entry must then leave it alone.
TEST_F(PlaylistEntryRemapTest, RemovesRacingAReloadNeverDeleteAProcessorTwice) {
    Json::Value file;
    file["outputProcessors"][0]["type"] = "Remap";
    file["outputProcessors"][0]["active"] = 1;
    file["outputProcessors"][0]["source"] = 1;
    file["outputProcessors"][0]["destination"] = 101;
    file["outputProcessors"][0]["count"] = 3;
    file["outputProcessors"][0]["loops"] = 1;
    // Loaded once before the thread starts, so the first remove can already find a processor.
    outputProcessors.loadFromJSON(file);
    // Played entries dump themselves at debug level, so thousands of plays would flood the log
    // without this.
    NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_INFO);
    NRPLogger::INSTANCE.SetLevel("ChannelOut", LOG_LEVEL_WARN);

    // One entry is started again and again. Its results are not checked, since whether a remove
    // finds the remap depends on timing.
    auto remove = Make(Config("remove", 1, 101, 3, 1));
    std::atomic<bool> done{ false };
    std::thread reloads([&] {
        while (!done)
            outputProcessors.loadFromJSON(file);
    });
    // Ends after 20000 removes or two seconds, whichever comes first.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; i++)
        remove->StartPlaying();
    // Must be set before the join, or the reload loop would never end.
    done = true;
    reloads.join();
    NRPLogger::INSTANCE.SetLevel("ChannelOut", LOG_LEVEL_INFO);
    // A reload leaves one remap and a remove may then take it, so both 0 and 1 are right.
    EXPECT_LE(Remaps().size(), 1u);
}

} // namespace
