// The status page against stand-ins for the daemon and the local web server:
// what it draws from the daemon's status, when it wakes the panel, the boot
// message and cape picture while the daemon is away, and the test patterns
// its keys ask for.

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "oled/NRPStatusOLEDPage.h"
#include "oled/PageTestFixture.h"

namespace {

using Text = PixelDisplayDriver::Text;

// Each test puts the daemon's next answer in statusBody, or drops the daemon, then iterates a page
// and compares what the panel recorded. The helpers below build expectations for an unflipped
// panel of 64 rows, so the other layouts spell out their positions themselves.
class StatusPageTest : public PageTest {
protected:
    // The two network lines on top of a 128x64 panel and the rule below them.
    static std::vector<Text> topPart() { return { { 0, 0, "Host: panel", true }, { 0, 8, "eth0:10.97.1.5", true } }; }
    // Status lines from y 17 on, 8 apart.
    static std::vector<Text> withStatusLines(const std::vector<std::string>& lines) {
        std::vector<Text> texts = topPart();
        // The third line, for example, lands at y 17 + 8 * 2 = 33. An empty string still adds an
        // entry, so a row expected to be blank must have been printed as an empty text and not
        // left out.
        for (size_t i = 0; i < lines.size(); i++)
            texts.push_back({ 0, int(17 + 8 * i), lines[i], true });
        return texts;
    }
    // Iterates with the display on until the panel shows `line`: the page
    // gives the daemon 50 ms, which a loaded machine may miss now and then.
    void iterateUntilShown(NRPStatusOLEDPage& page, const std::string& line) {
        // The text has to match a whole printed line, so a line that gets cut must be passed in
        // its cut form. `on` is set again in every round because doIteration takes it by reference
        // and may change it. Running out of attempts is a non-fatal failure: the caller goes on to
        // its own comparisons.
        for (int attempt = 0; attempt < 50; attempt++) {
            bool on = true;
            page.doIteration(on);
            for (const Text& text : texts()) {
                if (text.text == line)
                    return;
            }
        }
        ADD_FAILURE() << "the panel never showed " << line;
    }
    void writeCapePicture(const std::string& xbm) {
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before a test builds the page that reads it.
        std::ofstream(getNRPMediaDir("/tmp/cape-image.xbm")) << xbm;
    }
    // Row `row` of the panel's picture, as its first 8 columns.
    std::string pictureRow(int row) {
        std::string art = PixelDisplayDriver::picture();
        size_t start = 0;
        // Skips one newline per row. `row` must lie inside the picture: past the last newline find
        // gives npos, and adding 1 would wrap the search back to the first row.
        for (int i = 0; i < row; i++)
            start = art.find('\n', start) + 1;
        std::string line = art.substr(start, art.find('\n', start) - start);
        // A picture's rows end after their last lit pixel, and a dark row is only a newline.
        // Padding with dots makes short rows comparable, while longer ones are cut to 8 columns.
        line.resize(8, '.');
        return line;
    }
};

// A row holds 21 characters: "A_very_long_sequence_" and "PL: Evening show with" are both exactly
// that long, prefix included. A player that is idle or testing shows its state alone, even when
// the status still names a sequence, as the "left.fseq" case does.
TEST_F(StatusPageTest, StatusLinesFollowTheModeAndAreCutToOneRow) {
    const struct {
        const char* status;
        std::vector<std::string> lines;
    } cases[] = {
        { R"({"mode_name":"player","status_name":"playing","current_sequence":"A_very_long_sequence_name.fseq",
             "current_song":"song.mp3","time_elapsed":"01:02","time_remaining":"02:58",
             "current_playlist":{"playlist":"Evening show with a long name"}})",
          { "Player: playing", "A_very_long_sequence_", "song.mp3", "Elapsed: 01:02", "Remaining: 02:58",
            "PL: Evening show with" } },
        // Missing values keep their rows empty on a panel this tall.
        { R"({"mode_name":"player","status_name":"playing","current_song":"song.mp3","time_elapsed":"00:01"})",
          { "Player: playing", "", "song.mp3", "Elapsed: 00:01", "", "" } },
        { R"({"mode_name":"player","status_name":"idle","current_sequence":"left.fseq"})", { "Player: idle" } },
        { R"({"mode_name":"player","status_name":"testing"})", { "Player: testing" } },
        // A bridge shows five lines, whatever its status.
        { R"({"mode_name":"bridge","status_name":"idle","current_sequence":"s","current_song":"m",
             "time_elapsed":"1","time_remaining":"2","current_playlist":{"playlist":"p"}})",
          { "Bridge", "s", "m", "Elapsed: 1", "Remaining: 2" } },
        { R"({"mode_name":"remote","status_name":"a status name longer than a row"})",
          { "Remote: a status name", "", "", "", "", "" } },
    };
    for (const auto& c : cases) {
        statusBody = c.status;
        // A new page for each case keeps lines and counters of the case before out of the result.
        NRPStatusOLEDPage page;
        // The first status line is enough to wait for: the boot message never equals it, and the
        // lines of one status are drawn in the same iteration.
        iterateUntilShown(page, c.lines.front());
        EXPECT_EQ(texts(), withStatusLines(c.lines)) << c.status;
    }
}

// Rows are 8 apart on 64 rows, which puts the rule at 16 and the status at 17. On 128 rows they
// are 10 apart, with the rule at 20 and the status at 23. Banded panels and the LCD have no rule,
// so their status follows the network part directly.
TEST_F(StatusPageTest, TheLayoutFollowsThePanel) {
    const struct {
        const char* panel;
        int height;
        OLEDPage::OLEDType type;
        bool flipped;
        std::vector<Text> texts;
        int rule; // the row of the line between the parts, -1 for none
    } cases[] = {
        { "128x64", 64, OLEDPage::OLEDType::NORMAL, false,
          { { 0, 0, "Host: panel", true }, { 0, 8, "eth0:10.97.1.5", true }, { 0, 17, "Player: idle", true } }, 16 },
        { "128x128", 128, OLEDPage::OLEDType::NORMAL, false,
          { { 0, 0, "Host: panel", true }, { 0, 10, "eth0:10.97.1.5", true }, { 0, 23, "Player: idle", true } },
          20 },
        { "banded", 64, OLEDPage::OLEDType::BANDED, false,
          { { 0, 0, "Host: panel", true }, { 0, 8, "eth0:10.97.1.5", true }, { 0, 16, "Player: idle", true } }, -1 },
        // Upside down, the band is at the bottom: the status goes first.
        { "banded, flipped", 64, OLEDPage::OLEDType::BANDED, true,
          { { 0, 0, "Player: idle", true }, { 0, 48, "Host: panel", true }, { 0, 56, "eth0:10.97.1.5", true } },
          -1 },
        { "LCD", 32, OLEDPage::OLEDType::LCD, false,
          { { 0, 0, "Host: panel", true }, { 0, 8, "Player: idle", true } }, -1 },
    };
    for (const auto& c : cases) {
        usePanel(c.height);
        // The type and the flip are statics of OLEDPage and outlive a page, so every case sets
        // both. Otherwise the LCD case would still be upside down from the case before it.
        OLEDPage::SetOLEDType(c.type);
        OLEDPage::oledFlipped = c.flipped;
        NRPStatusOLEDPage page;
        iterateUntilShown(page, "Player: idle");
        std::vector<Text> shown = texts();
        // A single network row takes the lines in turns.
        if (c.height < 64 && !shown.empty() && shown[0].text == "eth0:10.97.1.5")
            shown[0].text = "Host: panel";
        EXPECT_EQ(shown, c.texts) << c.panel;
        std::string art = PixelDisplayDriver::picture();
        // A rule is a row lit over all 128 columns. The newline put in front of it in the search
        // makes the match start at column 0. The search only tells whether such a row exists; the
        // check of c.rule below ties it to its place.
        std::string ruled = std::string(128, '#') + "\n";
        EXPECT_EQ(art.find("\n" + ruled) != std::string::npos, c.rule >= 0) << c.panel;
        if (c.rule >= 0)
            EXPECT_EQ(pictureRow(c.rule), "########") << c.panel;
    }
}

TEST_F(StatusPageTest, OnlyANewSongWakesTheDisplayNotTheElapsedTime) {
    statusBody = R"({"mode_name":"player","status_name":"playing","current_song":"one.mp3","time_elapsed":"00:01",
                     "time_remaining":"03:00"})";
    NRPStatusOLEDPage page;
    iterateUntilShown(page, "Player: playing");
    // The count of finished pictures is the baseline for both halves: it must stay the same while
    // only the times change and grow by exactly one for the new song.
    size_t drawn = panel->pictures.size();

    statusBody = R"({"mode_name":"player","status_name":"playing","current_song":"one.mp3","time_elapsed":"00:02",
                     "time_remaining":"02:59"})";
    // No retry is needed here. With the display off an unanswered request draws nothing either, so
    // a late daemon cannot make these checks fail.
    for (int i = 0; i < 3; i++) {
        bool on = false;
        EXPECT_FALSE(page.doIteration(on));
        EXPECT_FALSE(on);
    }
    EXPECT_EQ(panel->pictures.size(), drawn);

    statusBody = R"({"mode_name":"player","status_name":"playing","current_song":"two.mp3","time_elapsed":"00:00",
                     "time_remaining":"04:00"})";
    bool on = false;
    // The display starts off, and the loop ends as soon as the page itself sets `on`. Rounds in
    // which the daemon answered too late leave it false and are tried again.
    for (int attempt = 0; attempt < 50 && !on; attempt++)
        page.doIteration(on);
    EXPECT_TRUE(on);
    // One picture more, however many rounds it took, since the unanswered ones drew nothing.
    EXPECT_EQ(panel->pictures.size(), drawn + 1);
    // Index 4 is the song: two network lines come first, then the mode, then the row kept empty
    // for the missing sequence.
    EXPECT_EQ(texts()[4].text, "two.mp3");
}

TEST_F(StatusPageTest, ASmallPanelTakesTheNetworkAndStatusLinesInTurns) {
    usePanel(32);
    statusBody = R"({"mode_name":"player","status_name":"playing","current_sequence":"show.fseq",
                     "current_song":"song.mp3","time_elapsed":"00:01"})";
    // Only lines with a value take part in the turns. The missing remaining time and playlist get
    // no blank row here, unlike on the tall panel.
    std::vector<std::string> lines = { "Player: playing", "show.fseq", "song.mp3", "Elapsed: 00:01" };
    std::vector<std::string> networks = { "Host: panel", "eth0:10.97.1.5" };
    NRPStatusOLEDPage page;
    int checked = 0;
    // The loop counts from 1 in step with the page's own counter, which also advances when an
    // answer is late. In iteration 3, for example, the network row is networks[1] and the status
    // rows are lines[3] and lines[0], wrapping past the end of the list.
    for (int iteration = 1; iteration <= 50 && checked < 6; iteration++) {
        bool on = true;
        page.doIteration(on);
        // The boot message starts at x 10 and status lines at x 0, which tells them apart. The
        // limit of 50 iterations matters for this: from the 60th on, the text for a missing daemon
        // starts at x 0 too.
        if (texts().back().x != 0)
            continue; // the daemon's answer came too late: the boot message
        // One network row, then two of the four status rows, from the
        // iteration's line on.
        EXPECT_EQ(texts(), (std::vector<Text>{ { 0, 0, networks[(iteration / 3) % 2], true },
                                               { 0, 9, lines[iteration % 4], true },
                                               { 0, 17, lines[(iteration + 1) % 4], true } }))
            << iteration;
        checked++;
    }
    // Without this count the test would pass if every answer came late and nothing had been
    // compared.
    EXPECT_EQ(checked, 6);
}

TEST_F(StatusPageTest, WithTheDaemonStoppedTheBootMessageGrowsThenGivesUp) {
    daemon.reset();
    NRPStatusOLEDPage page;
    std::vector<Text> bottom;
    for (int iteration = 1; iteration <= 61; iteration++) {
        bool on = true;
        page.doIteration(on);
        bottom.push_back(texts().back());
    }
    // bottom[i] belongs to iteration i + 1, and the message has iteration % 8 + 1 dots. Iteration
    // 1 gives two, 7 gives eight, 8 starts over with one, and 59 gives 59 % 8 + 1 = 4. From
    // iteration 60 on the other text replaces it.
    EXPECT_EQ(bottom[0], (Text{ 10, 17, "Booting..", true }));
    EXPECT_EQ(bottom[6], (Text{ 10, 17, "Booting........", true }));
    EXPECT_EQ(bottom[7], (Text{ 10, 17, "Booting.", true }));
    EXPECT_EQ(bottom[58], (Text{ 10, 17, "Booting....", true }));
    EXPECT_EQ(bottom[59], (Text{ 0, 17, "NRPD is not running..", true }));
    EXPECT_EQ(bottom[60], (Text{ 0, 17, "NRPD is not running..", true }));

    // With the display off nothing is drawn for a daemon that does not answer.
    size_t drawn = panel->pictures.size();
    bool on = false;
    page.doIteration(on);
    EXPECT_EQ(panel->pictures.size(), drawn);
}

TEST_F(StatusPageTest, TheCapePictureShowsUnderTheBootMessageOnlyWhenItIsWhole) {
    // Eight pixels by two need one byte per row, so two bytes in all. The header ends with the
    // opened array, and each case supplies the rest.
    const char* head = "#define cape_width 8\n#define cape_height 2\nstatic unsigned char cape_bits[] = {\n";
    const struct {
        const char* data;
        bool drawn;
        const char* message;
    } cases[] = {
        // The value beside the closing brace is not part of the picture.
        { "   0x01, 0x80,\n   0x00 };\n", true, "" },
        { "   0x01,\n   0x80 };\n", false, "1 bytes for 8x2 pixels" },
        { "   0x01, 0xZZ,\n   0x00 };\n", false, "'0xZZ' is no hexadecimal number" },
    };
    // The picture belongs to the boot screen, so the daemon has to be away before the first
    // iteration.
    daemon.reset();
    for (const auto& c : cases) {
        writeCapePicture(std::string(head) + c.data);
        NRPStatusOLEDPage page;
        bool on = true;
        page.doIteration(on);
        // XBM ink is dark on the lit panel; its pixels run from the lowest bit.
        EXPECT_EQ(pictureRow(24), c.drawn ? ".#######" : "........") << c.data;
        // 0x01 has its lowest bit set and darkens the leftmost pixel of row 24; 0x80 has its
        // highest bit set and darkens the eighth pixel of row 25. A rejected picture leaves both
        // rows dark, so not even its valid first byte is drawn.
        EXPECT_EQ(pictureRow(25), c.drawn ? "#######." : "........") << c.data;
        if (!c.drawn) {
            // This has to be an ASSERT, because back() on an empty list is undefined.
            ASSERT_FALSE(LogMessages().empty());
            EXPECT_NE(LogMessages().back().find(c.message), std::string::npos) << LogMessages().back();
        }
    }
}

TEST_F(StatusPageTest, SensorsShowOnTheFirstEnterAndTheMainMenuOnTheNext) {
    // The temperature is shown in both units: 45.0 * 9 / 5 + 32 = 113.0. The first label brings
    // its own colon and space, while "Fan" has neither and gets a space before its value.
    statusBody = R"({"mode_name":"player","status_name":"idle","sensors":[
        {"label":"CPU: ","formatted":"45.0","value":45.0,"valueType":"Temperature"},
        {"label":"Fan","formatted":"1200 rpm","value":1200,"valueType":"Speed"}]})";
    NRPStatusOLEDPage page;
    OLEDPage::SetCurrentPage(&page);
    iterateUntilShown(page, "Player: idle");

    page.doAction("Enter");
    iterateUntilShown(page, "CPU: 45.0C (113.0F)");
    EXPECT_EQ(texts(), withStatusLines({ "CPU: 45.0C (113.0F)", "Fan 1200 rpm" }));
    EXPECT_EQ(OLEDPage::GetCurrentPage(), &page);

    // No iteration runs between this press and the checks: the menu is drawn as soon as it becomes
    // the current page.
    page.doAction("Enter");
    EXPECT_NE(OLEDPage::GetCurrentPage(), &page);
    EXPECT_EQ(texts().front().text, "Main Menu");
}

TEST_F(StatusPageTest, TheTestKeyStepsThroughThePatternsAndEndsOff) {
    StatusPageProbe page;
    for (int press = 0; press < 5; press++)
        page.doAction("Test");
    std::vector<Json::Value> bodies = testModeBodies(5);
    // The indexing below relies on five bodies being there, so a missing request must end the test
    // here.
    ASSERT_EQ(bodies.size(), 5u);

    // Whole objects are compared, so a key too many or too few in the request fails as well as a
    // wrong value.
    Json::Value first;
    ASSERT_TRUE(LoadJsonFromString(R"({"channelSet":"1-1048576","channelSetType":"channelRange",
        "colorPattern":"FF000000FF000000FF","cycleMS":500,"enabled":1,"mode":"RGBCycle","subMode":"RGBCycle-RGB"})",
                                   first));
    EXPECT_EQ(bodies[0], first);
    const char* subModes[] = { "RGBCycle-RGB", "RGBCycle-RGBAN", "RGBChase-RGB", "RGBChase-RGBAN" };
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(bodies[i]["subMode"].asString(), subModes[i]);
    // Switching off is a full request too, with enabled 0 and a different mode. It carries no
    // subMode, which is why the loop above stops after four bodies.
    Json::Value off;
    ASSERT_TRUE(LoadJsonFromString(R"({"channelSet":"1-1048576","channelSetType":"channelRange","chaseSize":3,
        "chaseValue":255,"cycleMS":500,"enabled":0,"mode":"SingleChase"})",
                                   off));
    EXPECT_EQ(bodies[4], off);
}

TEST_F(StatusPageTest, UpAndDownChangeThePatternSpeedWithinItsRange) {
    // Down halves and Up doubles. 150 / 2 = 75 is raised to the lower limit of 100, while 500
    // becomes 250 or 1000. INT_MAX / 2 + 1 is 1073741824, and twice that is one more than an int
    // can hold, so the value stays.
    const struct {
        int from;
        const char* key;
        int to;
    } cases[] = {
        { 150, "Down", 100 },
        { 100, "Down", 100 },
        { 500, "Down", 250 },
        { 500, "Up", 1000 },
        // Doubling stops before the number overflows.
        { INT_MAX / 2 + 1, "Up", INT_MAX / 2 + 1 },
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        StatusPageProbe page;
        // Index 3 is the third pattern, RGBChase-RGB. A pattern has to be running, since with none
        // the keys send nothing.
        page.testIndex = 3;
        page.testSpeed = c.from;
        page.doAction(c.key);
        EXPECT_EQ(page.testSpeed, c.to) << c.from << " " << c.key;
        // A request goes out even when the speed stays at its limit, so every case adds one.
        std::vector<Json::Value> bodies = testModeBodies(++sent);
        ASSERT_EQ(bodies.size(), sent);
        EXPECT_EQ(bodies.back()["cycleMS"].asInt(), c.to);
        EXPECT_EQ(bodies.back()["subMode"].asString(), "RGBChase-RGB");
    }

    // With the patterns off, Up and Down ask for nothing.
    StatusPageProbe page;
    page.doAction("Up");
    page.doAction("Down");
    EXPECT_EQ(page.testSpeed, 500);
    EXPECT_EQ(webRequests("/api/testmode").size(), sent);
}

} // namespace
