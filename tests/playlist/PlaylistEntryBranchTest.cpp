// The branch entry: time windows, loop numbers and MQTT tests, and where the
// playlist goes for each kind of target.

#include "playlist/PlaylistEntryBranch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include "playlist/PlaylistFixture.h"

using ::testing::ElementsAreArray;

namespace {

// Checks a branch entry at two levels. Some tests build a lone entry and ask it directly about
// times, loop numbers or its chosen target; others write a playlist of marks around a branch, play
// it until idle and compare the marks left behind with the expected path. Marks and log lines add
// up during a test, so tests that play several playlists clear the marks in between.
class PlaylistEntryBranchTest : public PlaylistFixture {
protected:
    // Takes the config by value, so the "type" added here does not reach the caller's copy and a
    // config can be used again in a loop. A refused config fails the test but still returns the
    // entry, so tests that expect a refusal call Init themselves.
    static std::unique_ptr<PlaylistEntryBranch> MakeBranch(Json::Value config) {
        config["type"] = "branch";
        auto entry = std::make_unique<PlaylistEntryBranch>(nullptr);
        EXPECT_EQ(entry->Init(config), 1);
        return entry;
    }

    // Times are text in the form hour:minute:second, where later parts may be left out. An end of
    // "-1" leaves the window open.
    static Json::Value TimeBranch(const std::string& start, const std::string& end) {
        Json::Value config;
        config["branchTest"] = "Time";
        config["startTime"] = start;
        config["endTime"] = end;
        return config;
    }

    // A branch whose test is always true ("Loop" with its defaults) or
    // always false (an unknown test), going to the given true target.
    static Json::Value Branch(bool outcome, const std::string& type, const std::string& section, int item,
                              const std::string& playlistName = "") {
        // The target is written under the prefix that matches the outcome, so it is the one taken.
        // The other side stays unset, and a test that came out the wrong way would not reach the
        // target.
        Json::Value config = Entry("branch");
        config["branchTest"] = outcome ? "Loop" : "Never";
        const char* prefix = outcome ? "true" : "false";
        config[std::string(prefix) + "NextBranchType"] = type;
        config[std::string(prefix) + "NextSection"] = section;
        config[std::string(prefix) + "NextItem"] = item;
        config[std::string(prefix) + "BranchPlaylist"] = playlistName;
        // A branch that jumps back is taken once, then skipped.
        config["playOnce"] = 1;
        return config;
    }

    // Rewrites the same playlist file on each call and returns the marks in the order played. The
    // lead-out mark O1 at the end shows that the main section was left and that the playlist ran
    // to its end.
    std::vector<std::string> PlayMain(const Json::Value& main, const Json::Value& leadOut = Marks("O", 1)) {
        WritePlaylist("branching", Document(Json::Value(), main, leadOut));
        EXPECT_EQ(top->Play("branching", 0, -1, -1, -1), 1);
        RunUntilIdle();
        return Marked();
    }
};

// The start belongs to the window and the end does not: 18:00:00 is inside and 23:00:00 is not. A
// window from 22:00 to 02:00 is not carried over midnight, so neither 23:00 nor 01:00 is inside.
TEST_F(PlaylistEntryBranchTest, TimeWindowsNeverWrapPastTheirEnd) {
    struct Case {
        Json::Value config;
        int hour, minute, second;
        bool inside;
    };
    Json::Value hourly;
    hourly["branchTest"] = "Time";
    // A start hour of -1 stands for whichever hour is asked about. With minutes 0 to 30 the window
    // opens again each hour, so 13:29:59 is inside and 13:30:00 is not.
    hourly["compInfo"]["startHour"] = -1;
    hourly["compInfo"]["startMinute"] = 0;
    hourly["compInfo"]["endMinute"] = 30;
    const Case cases[] = {
        { TimeBranch("18:00:00", "23:00:00"), 18, 0, 0, true },
        { TimeBranch("18:00:00", "23:00:00"), 22, 59, 59, true },
        { TimeBranch("18:00:00", "23:00:00"), 23, 0, 0, false },
        { TimeBranch("18:00:00", "23:00:00"), 17, 59, 59, false },
        { TimeBranch("22:00:00", "02:00:00"), 23, 0, 0, false },
        { TimeBranch("22:00:00", "02:00:00"), 1, 0, 0, false },
        { hourly, 7, 0, 0, true },
        { hourly, 13, 29, 59, true },
        { hourly, 13, 30, 0, false },
        { TimeBranch("12:00:00", "-1"), 12, 0, 0, true },
        { TimeBranch("12:00:00", "-1"), 23, 59, 59, true },
        { TimeBranch("12:00:00", "-1"), 11, 59, 59, false },
        { TimeBranch("12", "13:30"), 12, 59, 0, true },
        { TimeBranch("12", "13:30"), 13, 30, 0, false },
    };
    for (const Case& c : cases) {
        // IsTimeInWindow takes the time as arguments, so the cases do not depend on the clock.
        EXPECT_EQ(MakeBranch(c.config)->IsTimeInWindow(c.hour, c.minute, c.second), c.inside)
            << c.config.toStyledString() << c.hour << ":" << c.minute << ":" << c.second;
    }
}

// A pass is selected when it is not before the start and its distance from the start is a multiple
// of the count. With start 2 and count 3 that gives passes 2, 5 and 8 out of eight.
TEST_F(PlaylistEntryBranchTest, LoopTestsSelectEveryNthPassFromTheStart) {
    Json::Value config;
    config["branchTest"] = "Loop";
    config["iterationStart"] = 2;
    config["iterationCount"] = 3;
    auto every3 = MakeBranch(config);
    std::vector<bool> selected;
    for (int pass = 1; pass <= 8; pass++)
        selected.push_back(every3->IsLoopSelected(pass));
    EXPECT_EQ(selected, (std::vector<bool>{ false, true, false, false, true, false, false, true }));

    // An empty config has no test, start or count, and its defaults select passes from the first
    // one on. The Branch helper relies on this for its always-true branch.
    auto defaults = MakeBranch(Json::Value(Json::objectValue));
    for (int pass = 1; pass <= 3; pass++)
        EXPECT_TRUE(defaults->IsLoopSelected(pass));

    // A count of 0 or below would divide by zero; it selects every pass.
    for (int count : { 0, -3 }) {
        config["iterationCount"] = count;
        auto odd = MakeBranch(config);
        // The start still holds when the count is unusable: pass 1 comes before start 2 and is not
        // selected.
        EXPECT_FALSE(odd->IsLoopSelected(1));
        EXPECT_TRUE(odd->IsLoopSelected(2));
        EXPECT_TRUE(odd->IsLoopSelected(3));
    }
}

// The section repeats until the branch leaves it. On passes 1 and 2 the loop number is below the
// start of 3, so the false target "None" carries on into the next pass; on pass 3 the true target
// goes to the lead-out. That makes three M marks and then O1.
TEST_F(PlaylistEntryBranchTest, ALoopBranchInARepeatingPlaylistLeavesOnTheChosenPass) {
    Json::Value branch = Entry("branch");
    branch["branchTest"] = "Loop";
    branch["iterationStart"] = 3;
    branch["iterationCount"] = 1;
    branch["trueNextBranchType"] = "Index";
    branch["trueNextSection"] = "leadOut";
    branch["trueNextItem"] = 1;
    branch["falseNextBranchType"] = "None";
    WritePlaylist("loops", Document(Json::Value(), Entries({ Mark("M"), branch }), Marks("O", 1), 1, 0));
    ASSERT_EQ(top->Play("loops", 0, -1, -1, -1), 1);
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAreArray({ "M", "M", "M", "O1" }));
    // The loop number in the line is the one being tested, counted from 1, so the line for pass 3
    // appears once.
    EXPECT_EQ(LogCount("Current Loop is 3, we want every 1 iteration(s) starting at 3"), 1);
}

// Each case lists the main section and the marks it should leave. Index targets count from 1
// within a section, and an empty section name means the current one; offsets count from the branch
// itself. With "M1, branch to index 1, M2" the path is M1, back to M1, past the branch that has
// had its one play, then M2 and O1.
TEST_F(PlaylistEntryBranchTest, TargetsMoveThePlaylist) {
    struct Case {
        const char* what;
        std::vector<Json::Value> main;
        std::vector<std::string> played;
    };
    // Offsets traced from zero-based positions: a branch at position 2 with offset -2 lands on 0,
    // the first mark. With -10 it would land on -8 and is moved to 0. A branch at position 1 with
    // offset 5 lands on 6, past the last position 2, so the section ends and the lead-out follows.
    const Case cases[] = {
        { "index 1 goes back to the first entry",
          { Mark("M1"), Branch(true, "Index", "", 1), Mark("M2") },
          { "M1", "M1", "M2", "O1" } },
        { "index 0 continues with the next entry",
          { Mark("M1"), Branch(true, "Index", "", 0), Mark("M2") },
          { "M1", "M2", "O1" } },
        { "an index outside the section ends it",
          { Mark("M1"), Branch(true, "Index", "", 9), Mark("M2") },
          { "M1", "O1" } },
        { "index 1 of the lead-out",
          { Mark("M1"), Branch(true, "Index", "leadOut", 1), Mark("M2") },
          { "M1", "O1" } },
        { "index 0 of another section is its first entry",
          { Mark("M1"), Branch(true, "Index", "leadOut", 0), Mark("M2") },
          { "M1", "O1" } },
        { "a lower-case word is an index",
          { Mark("M1"), Branch(true, "index", "", 1), Mark("M2") },
          { "M1", "M1", "M2", "O1" } },
        { "offset -2 from the branch",
          { Mark("M1"), Mark("M2"), Branch(false, "Offset", "", -2), Mark("M3") },
          { "M1", "M2", "M1", "M2", "M3", "O1" } },
        { "offset -10 restarts the section",
          { Mark("M1"), Mark("M2"), Branch(false, "Offset", "", -10), Mark("M3") },
          { "M1", "M2", "M1", "M2", "M3", "O1" } },
        { "offset 1 is the next entry", { Mark("M1"), Branch(false, "Offset", "", 1), Mark("M2") },
          { "M1", "M2", "O1" } },
        { "an offset past the end ends the section",
          { Mark("M1"), Branch(false, "Offset", "", 5), Mark("M2") },
          { "M1", "O1" } },
        { "none continues", { Mark("M1"), Branch(true, "None", "", 1), Mark("M2") }, { "M1", "M2", "O1" } },
        { "a playlist plays after the following entry",
          { Branch(true, "Playlist", "", 0, "inserted"), Mark("M1"), Mark("M2") },
          { "M1", "I1", "M2", "O1" } },
    };
    // Used by the last case. Its mark I1 comes after M1, because the inserted playlist waits for
    // the entry after the branch to finish.
    WritePlaylist("inserted", Document(Json::Value(), Marks("I", 1), Json::Value()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Marked gives the list itself, not a copy, so marks of the previous case would otherwise
        // stand in front of this one's.
        Marked().clear();
        EXPECT_EQ(PlayMain(Entries(c.main)), c.played);
    }
    // The log is kept across the cases, so a count of 1 means that a single case, offset -10, took
    // this path. The line after it counts offset 5 in the same way; the index outside its section
    // does not write that line.
    EXPECT_EQ(LogCount("New position negative, branching to first position in section"), 1);
    EXPECT_EQ(LogCount("Offset outside current section, ending section"), 1);
}

// The two targets differ in type, section and item, so a wrong choice would show in each check.
// Test words are case-sensitive: "time" is not "Time" and comes out false.
TEST_F(PlaylistEntryBranchTest, TestsThatCannotBeTrueTakeTheFalseTarget) {
    // No MQTT client exists here; an unknown test word is false too.
    for (const char* test : { "MQTT", "time", "" }) {
        Json::Value config;
        config["branchTest"] = test;
        config["mqttTopic"] = "door";
        config["mqttMessage"] = "open";
        config["trueNextBranchType"] = "Offset";
        config["trueNextItem"] = 5;
        config["falseNextBranchType"] = "Index";
        config["falseNextSection"] = "leadIn";
        // Given as text on purpose: the item may be a number or a string in the file. "2" is read
        // as 2 and stored as position 1.
        config["falseNextItem"] = "2";
        auto branch = MakeBranch(config);
        // A branch has no playing time: it picks its target while starting and is finished when
        // the call returns.
        EXPECT_EQ(branch->StartPlaying(), 1);
        EXPECT_TRUE(branch->IsFinished());
        EXPECT_EQ(branch->GetNextBranchType(), PlaylistEntryBase::BRANCH_INDEX) << test;
        EXPECT_EQ(branch->GetNextSection(), "leadIn");
        EXPECT_EQ(branch->GetNextItem(), 1) << "index targets count from 1 in the file";
    }

    // A disabled branch evaluates nothing and leaves no target.
    Json::Value disabled = Branch(true, "Index", "leadOut", 1);
    // The test itself would be true and has a valid target, so only the disabled flag can account
    // for the missing target.
    disabled["enabled"] = 0;
    auto branch = MakeBranch(disabled);
    EXPECT_EQ(branch->StartPlaying(), 0);
    EXPECT_EQ(branch->GetNextBranchType(), PlaylistEntryBase::BRANCH_NONE);
}

// Each case puts one bad value into a config that is otherwise valid, and expects Init to refuse
// the entry with a log line naming the key, the value and the permitted range. The values include
// numbers too large for 32 or even 64 bits, which must be caught before they are narrowed to an
// int.
TEST_F(PlaylistEntryBranchTest, NumbersOutOfTheirRangeRefuseTheEntryWithALine) {
    struct Case {
        const char* key;
        Json::Value value;
        const char* logged;
    };
    // Reaches the same kind of check by the other way of writing a window, where the hour is a
    // number inside "compInfo" and not part of a time text.
    Json::Value hugeHour;
    hugeHour["startHour"] = 100000;
    const Case cases[] = {
        { "startTime", "999999:00:00", "branch entry \"startTime\" is '999999:00:00', its hour outside -24 to 24" },
        { "endTime", "12:75:00", "branch entry \"endTime\" is '12:75:00', its minute outside 0 to 59" },
        { "startTime", "1:2:99999999999999999999", "its second outside 0 to 59" },
        { "trueNextItem", INT32_MIN, "branch entry \"trueNextItem\" is -2147483648, outside -100000 to 100000" },
        { "falseNextItem", "99999999999", "branch entry \"falseNextItem\" is \"99999999999\", outside" },
        { "trueNextItem", Json::Value(Json::arrayValue), "\"trueNextItem\" is [], not a whole number" },
        { "iterationStart", INT32_MIN, "\"iterationStart\" is -2147483648, outside -1000000 to 1000000" },
        { "iterationCount", 1e300, "\"iterationCount\" is 1.0000000000000001e+300, outside" },
        { "compInfo", hugeHour, "branch entry's \"compInfo\" \"startHour\" is 100000, outside -24 to 24" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Built afresh for each case, so the bad value of one case does not spoil the next.
        Json::Value config = TimeBranch("12:00:00", "13:00:00");
        config["trueNextBranchType"] = "Offset";
        config[c.key] = c.value;
        // Init is called directly because MakeBranch treats a refusal as a failure.
        PlaylistEntryBranch branch(nullptr);
        EXPECT_EQ(branch.Init(config), 0);
        EXPECT_EQ(LogCount(c.logged), 1) << LogText();
    }

    // In a playlist the entry is left out and the line names the file.
    Json::Value refused = Branch(true, "Offset", "", 0);
    refused["trueNextItem"] = INT32_MIN;
    WritePlaylist("refusing", Document(Json::Value(), Entries({ Mark("A"), refused, Mark("B") }), Json::Value()));
    ASSERT_EQ(top->Play("refusing", 0, -1, -1, -1), 1);
    // Two entries remain of the three written: the refused branch is dropped and the marks around
    // it are kept, so one bad entry does not cost the whole playlist.
    EXPECT_EQ(top->GetMainPlaylist().size(), 2u);
    EXPECT_EQ(LogCount(PlaylistPath("refusing") + ": branch entry \"trueNextItem\""), 1) << LogText();
    RunUntilIdle();
    EXPECT_THAT(Marked(), ElementsAreArray({ "A", "B" }));

    // The widest values allowed, and an empty item text, still load.
    Json::Value widest = TimeBranch("-24:00:00", "24:59:59");
    // The limits themselves are allowed: 100000 for an item, -1000000 for a loop start, and -24
    // and 24 for the hours.
    widest["trueNextItem"] = 100000;
    widest["falseNextItem"] = "";
    widest["falseNextBranchType"] = "Index";
    widest["iterationStart"] = -1000000;
    auto loaded = MakeBranch(widest);
    // Chooses the false target directly, without running the time test, whose outcome would depend
    // on the clock.
    loaded->SetNext(false);
    EXPECT_EQ(loaded->GetNextItem(), -1) << "an empty index counts as 0, stored -1";
}

// Whichever way the window was written, it is reported as startTime and endTime.
TEST_F(PlaylistEntryBranchTest, TheConfigurationReportsTheTestAndItsWindow) {
    Json::Value hourly;
    hourly["branchTest"] = "Time";
    hourly["compInfo"]["startHour"] = -1;
    hourly["compInfo"]["endMinute"] = 30;
    hourly["compInfo"]["endSecond"] = 5;
    Json::Value config = MakeBranch(hourly)->GetConfig();
    EXPECT_EQ(config["branchTest"], "Time");
    // Numbers from compInfo are joined into a time text, with missing parts as zeros and two
    // digits each, so an end with only minute 30 and second 5 reads 00:30:05. The start hour -1
    // stays visible as -1.
    EXPECT_EQ(config["startTime"], "-1:00:00");
    EXPECT_EQ(config["endTime"], "00:30:05");
    EXPECT_EQ(config["type"], "branch");

    Json::Value written = TimeBranch("7:5", "08:00:00");
    written["branchType"] = "Loop";
    config = MakeBranch(written)->GetConfig();
    EXPECT_EQ(config["branchTest"], "Loop") << "\"branchType\" wins over \"branchTest\"";
    // A time given as text comes back as it was written, without padding "7:5" to 07:05.
    EXPECT_EQ(config["startTime"], "7:5");
}

} // namespace
