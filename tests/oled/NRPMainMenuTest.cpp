// The main menu and what hangs off it, against stand-ins for the daemon and
// the local web server: items by mode and inputs, the requests each choice
// sends, and the reboot and shutdown prompts, whose commands only reach
// recording stand-ins in a mount namespace of the test's own.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "oled/NRPMainMenu.h"
#include "oled/NRPStatusOLEDPage.h"
#include "oled/PageTestFixture.h"
#include "version.h"
#include "support/TestMountNamespace.h"

namespace {

using Text = PixelDisplayDriver::Text;
using Items = std::vector<std::string>;

// The daemon's mode as the status page keeps it.
std::string modeTitle(const char* mode) {
    // Expects a non-empty name, as the first character is replaced: "player" becomes "Player".
    std::string title = mode;
    title[0] = char(toupper(title[0]));
    return title;
}

class MainMenuTest : public PageTest {
protected:
    // The settings outlive a test, so both go back to 0 before the base fixture is torn down.
    void TearDown() override {
        SetSetting("EnableTethering", 0);
        SetSetting("TetherTechnology", 0);
        PageTest::TearDown();
    }

    // The status page current with the daemon's mode known, then Enter.
    void openMainMenu(NRPStatusOLEDPage& status, const std::string& modeName) {
        OLEDPage::SetCurrentPage(&status);
        // Making the page current again gives it another chance to learn the mode, up to 50 times.
        // The loop ends early once the name matches, and the assertion below reports a mode that
        // did not arrive. A failed assertion returns from this helper, not from the test that
        // called it.
        for (int attempt = 0; attempt < 50 && status.getModeName() != modeName; attempt++)
            OLEDPage::SetCurrentPage(&status);
        ASSERT_EQ(status.getModeName(), modeName);
        status.doAction("Enter");
        ASSERT_EQ(title(), "Main Menu");
    }
    // Moves the highlight of the current menu to `item` and presses Enter.
    void choose(const std::string& item) {
        // The page is held in a variable because Enter may make another one current. The 40 steps
        // bound the search, so an item that is missing fails the assertion instead of looping
        // forever. The text has to match in full, including the leading star or space that some
        // menus put before their items.
        OLEDPage* menu = OLEDPage::GetCurrentPage();
        for (int step = 0; step < 40 && highlighted() != item; step++)
            menu->doAction("Down");
        ASSERT_EQ(highlighted(), item);
        menu->doAction("Enter");
    }
    // The title is taken to be the first text of the picture. With nothing drawn it is empty,
    // which makes a comparison fail rather than read past the end.
    std::string title() const { return texts().empty() ? "" : texts().front().text; }
};

TEST_F(MainMenuTest, ItemsFollowTheDaemonModeAndTheInputs) {
    const Items tail = { "Tethering", "Testing", "Reboot", "Shutdown", "About", "Back" };
    // The first items depend on both columns: "Start Playlist" belongs to the player mode, "Bridge
    // Stats" to the bridge mode, and "Network" needs the four direction controls. The tail is the
    // same for each row.
    const struct {
        const char* mode;
        bool fourDirections;
        Items first;
    } cases[] = {
        { "player", false, { "Start Playlist", "NRP Mode" } },
        { "player", true, { "Start Playlist", "NRP Mode", "Network" } },
        { "remote", true, { "NRP Mode", "Network" } },
        { "bridge", false, { "Bridge Stats", "NRP Mode" } },
    };
    for (const auto& c : cases) {
        statusBody = std::string(R"({"mode_name":")") + c.mode + R"(","status_name":"idle"})";
        OLEDPage::has4DirectionControls = c.fourDirections;
        NRPStatusOLEDPage status;
        openMainMenu(status, modeTitle(c.mode));
        Items expected = c.first;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(menuItems(), expected) << c.mode << " " << c.fourDirections;
        // The status page is a local of this pass, so it must stop being current before it is
        // destroyed.
        OLEDPage::SetCurrentPage(nullptr);
    }

    // Without an interface named eth0 there is nothing to set.
    OLEDPage::has4DirectionControls = true;
    statusBody = R"({"mode_name":"player","status_name":"idle"})";
    // The link is taken down before it is renamed, since a link that is up may refuse a new name.
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth0", "down" }));
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth0", "name", "lan0" }));
    NRPStatusOLEDPage status;
    openMainMenu(status, "Player");
    Items expected = { "Start Playlist", "NRP Mode" };
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(menuItems(), expected);
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "lan0", "name", "eth0" }));
    ASSERT_TRUE(TestNetNamespace::run({ "ip", "link", "set", "eth0", "up" }));
    // Taking the link down dropped the routes through it, so the default route is put back along
    // with the name.
    TestNetNamespace::run({ "ip", "route", "replace", "default", "via", "10.97.1.1", "dev", "eth0" });
}

TEST_F(MainMenuTest, PlaylistChoicesReachTheWebServerThenTheStatusPageShows) {
    // An empty request stands for a choice that must send nothing, as "Back" does.
    const struct {
        const char* choice;
        const char* request;
    } cases[] = {
        { "My Show", "GET /api/playlist/My%20Show/start" },
        { "-Stop Now-", "GET /api/playlists/stop" },
        { "-Stop Gracefully-", "GET /api/playlists/stopgracefully" },
        { "Back", "" },
    };
    // The first name has a space to show the escaping in the request, "My%20Show". The second has
    // a slash, which the menu must show unchanged.
    playlistsBody = R"(["My Show", "Xmas/Eve"])";
    NRPStatusOLEDPage status;
    for (const auto& c : cases) {
        openMainMenu(status, "Player");
        choose("Start Playlist");
        EXPECT_EQ(title(), "Playlist");
        EXPECT_EQ(menuItems(), (Items{ "-Stop Now-", "-Stop Gracefully-", "My Show", "Xmas/Eve", "Back" }));
        // Counted after the playlist menu is open, so requests made on the way there are left out.
        // Erasing that many from the front leaves what the choice itself sent.
        size_t before = requestLines(web).size();
        choose(c.choice);
        Items sent = requestLines(web);
        sent.erase(sent.begin(), sent.begin() + long(before));
        EXPECT_EQ(sent, c.request[0] ? Items{ c.request } : Items{}) << c.choice;
        EXPECT_EQ(OLEDPage::GetCurrentPage(), &status);
    }

    openMainMenu(status, "Player");
    // Changed after the main menu is open and still seen below: the list is fetched when "Start
    // Playlist" is chosen, not earlier.
    playlistsBody = "[]";
    choose("Start Playlist");
    EXPECT_EQ(menuItems(), (Items{ "-Stop Now-", "-Stop Gracefully-", "Back" }));

    // A list that does not parse opens nothing.
    openMainMenu(status, "Player");
    playlistsBody = "<html>busy</html>";
    choose("Start Playlist");
    EXPECT_EQ(title(), "Main Menu");
}

TEST_F(MainMenuTest, ATestPatternKeepsTheTestMenuAndOffLeavesIt) {
    StatusPageProbe status;
    openMainMenu(status, "Player");
    choose("Testing");
    // Kept to show that choosing a pattern leaves the very same page current, so that another can
    // be tried at once.
    OLEDPage* tests = OLEDPage::GetCurrentPage();
    EXPECT_EQ(title(), "Test");
    choose("Red");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), tests);
    choose("Off");
    EXPECT_EQ(title(), "Main Menu");

    // Two bodies are expected, one for each choice. "Off" is also sent as a test mode, but with
    // enabled 0, so its mode name alone does not tell that testing has ended.
    std::vector<Json::Value> bodies = testModeBodies(2);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["mode"].asString(), "RGBFill");
    EXPECT_EQ(bodies[0]["color1"].asInt(), 255);
    EXPECT_EQ(bodies[0]["color2"].asInt(), 0);
    EXPECT_EQ(bodies[1]["mode"].asString(), "SingleChase");
    EXPECT_EQ(bodies[1]["enabled"].asInt(), 0);
}

TEST_F(MainMenuTest, AModeChoiceSetsTheModeRestartsTheDaemonAndShowsTheStatus) {
    // The star marks the mode the daemon reports. The last row picks the mode that is already set:
    // both requests are sent all the same, so that choice works as a plain restart.
    const struct {
        const char* mode;
        Items items;
        const char* choice;
        Items requests;
    } cases[] = {
        { "player", { "*Player", " Remote", " Back" }, " Remote",
          { "GET /nrpxml.php?command=setNRPDmode&mode=8", "GET /api/system/nrpd/restart" } },
        { "remote", { " Player", "*Remote", " Back" }, " Player",
          { "GET /nrpxml.php?command=setNRPDmode&mode=2", "GET /api/system/nrpd/restart" } },
        { "player", { "*Player", " Remote", " Back" }, "*Player",
          { "GET /nrpxml.php?command=setNRPDmode&mode=2", "GET /api/system/nrpd/restart" } },
    };
    for (const auto& c : cases) {
        statusBody = std::string(R"({"mode_name":")") + c.mode + R"(","status_name":"idle"})";
        NRPStatusOLEDPage status;
        openMainMenu(status, modeTitle(c.mode));
        choose("NRP Mode");
        EXPECT_EQ(title(), "NRPD Mode");
        EXPECT_EQ(menuItems(), c.items);
        size_t before = requestLines(web).size();
        choose(c.choice);
        Items sent = requestLines(web);
        sent.erase(sent.begin(), sent.begin() + long(before));
        // Comparing the lists also fixes the order: the mode has to be set before the restart that
        // takes it up.
        EXPECT_EQ(sent, c.requests) << c.choice;
        EXPECT_EQ(OLEDPage::GetCurrentPage(), &status);
        OLEDPage::SetCurrentPage(nullptr);
    }

    NRPStatusOLEDPage status;
    openMainMenu(status, "Player");
    choose("NRP Mode");
    size_t before = requestLines(web).size();
    // "Back" carries a leading space here, in the column where the modes have their star. It
    // leaves without a request, so the daemon is not restarted.
    choose(" Back");
    EXPECT_EQ(title(), "Main Menu");
    EXPECT_EQ(requestLines(web).size(), before);
}

TEST_F(MainMenuTest, TetheringMarksTheSettingsInRangeAndAsksForAReboot) {
    // Each setting is a position in its own group of items. Technology counts from the fourth item
    // on, so { 2, 1 } marks "Off", the third item, and "ConnMan", the fifth.
    const struct {
        int enable;
        int technology;
        Items items;
    } cases[] = {
        { 0, 0, { "*Automatic", " On", " Off", "*HostApd", " ConnMan", " Back" } },
        { 1, 1, { " Automatic", "*On", " Off", " HostApd", "*ConnMan", " Back" } },
        { 2, 1, { " Automatic", " On", "*Off", " HostApd", "*ConnMan", " Back" } },
        // Values from the settings file beyond the items mark nothing.
        { 3, 2, { " Automatic", " On", " Off", " HostApd", " ConnMan", " Back" } },
        { -1, -4, { " Automatic", " On", " Off", " HostApd", " ConnMan", " Back" } },
    };
    NRPStatusOLEDPage status;
    for (const auto& c : cases) {
        SetSetting("EnableTethering", c.enable);
        SetSetting("TetherTechnology", c.technology);
        openMainMenu(status, "Player");
        choose("Tethering");
        EXPECT_EQ(title(), "Tethering");
        EXPECT_EQ(menuItems(), c.items) << c.enable << " " << c.technology;
    }

    // The last case above left its Tethering menu current with nothing marked, which is why the
    // item is chosen as " ConnMan" without a star. Two requests must follow in this order: the
    // setting with the item's position in its group, 1, and then the reboot flag.
    size_t before = web.requests().size();
    choose(" ConnMan");
    std::vector<std::string> requests = web.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_TRUE(startsWith(requests[before], "PUT /api/settings/TetherTechnology "));
    EXPECT_EQ(bodyOf(requests[before]), "1");
    EXPECT_TRUE(startsWith(requests[before + 1], "PUT /api/settings/rebootFlag "));
    EXPECT_EQ(bodyOf(requests[before + 1]), "1");
    EXPECT_EQ(textsOnly(), (Items{ "Reboot?", "Reboot Required", "Reboot NRPD?", "OK", "Cancel" }));

    // The highlight starts on "OK", so one step down reaches "Cancel". Enter there returns to the
    // main menu.
    OLEDPage::GetCurrentPage()->doAction("Down");
    OLEDPage::GetCurrentPage()->doAction("Enter");
    EXPECT_EQ(title(), "Main Menu");
}

TEST_F(MainMenuTest, BridgeStatisticsShowALineAUniverseAndKeepThemOnABadAnswer) {
    statusBody = R"({"mode_name":"bridge","status_name":"idle"})";
    // The rows exercise the column widths of 8 for the universe with its colon and 7 for the
    // packets. "64000:" gets two spaces and "123456" one, while "1234567" fills its column and the
    // errors follow directly. The last row has neither count, so its 2 characters are padded with
    // 13 spaces to the full 15.
    bridgeBody = R"({"universes":[{"id":1,"packetsReceived":120,"errors":0},
                                  {"id":64000,"packetsReceived":123456,"errors":3},
                                  {"id":2,"packetsReceived":1234567,"errors":12},
                                  {"id":"x"}]})";
    NRPStatusOLEDPage status;
    openMainMenu(status, "Bridge");
    choose("Bridge Stats");
    const Items lines = { "Bridge Stats", "Univ    Pckts  Err", "1:      120    0", "64000:  123456 3",
                          // Columns run together once they are full.
                          "2:      123456712", "x:" + std::string(13, ' ') };
    EXPECT_EQ(textsOnly(), lines);

    bridgeBody = "not json";
    // An answer that does not parse must not cause a redraw: the number of pictures stays the
    // same, and so do the figures last shown.
    size_t drawn = panel->pictures.size();
    bool on = false;
    EXPECT_FALSE(OLEDPage::GetCurrentPage()->doIteration(on));
    EXPECT_FALSE(on);
    EXPECT_EQ(panel->pictures.size(), drawn);

    // This one does parse, but has no universes. The page is drawn again with its headings alone,
    // unlike after the bad answer above.
    bridgeBody = "{}";
    OLEDPage::GetCurrentPage()->doIteration(on);
    EXPECT_EQ(textsOnly(), (Items{ "Bridge Stats", "Univ    Pckts  Err" }));
    OLEDPage::GetCurrentPage()->doAction("Back");
    EXPECT_EQ(title(), "Main Menu");
}

TEST_F(MainMenuTest, AboutIsBuiltOnceAndBackReturnsToTheMenu) {
    NRPStatusOLEDPage status;
    openMainMenu(status, "Player");
    choose("About");
    // The address is compared after the second visit, to show that the same page object is shown
    // again.
    OLEDPage* about = OLEDPage::GetCurrentPage();
    Items shown = textsOnly();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "About NRP");
    EXPECT_EQ(shown[1], std::string("Version: ") + getNRPMajorVersion() + "." + getNRPMinorVersion());
    EXPECT_EQ(shown[2], std::string("Branch: ") + getNRPBranch());
    about->doAction("Back");
    EXPECT_EQ(title(), "Main Menu");
    choose("About");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), about);
    EXPECT_EQ(textsOnly(), shown);
}

TEST_F(MainMenuTest, OkInTheRebootAndShutdownPromptsRunsTheirFixedCommands) {
    // Recording stand-ins take the place of everything in the system
    // programs' folder, for this test's thread and what it starts only.
    ScratchDirectory stubs("nrptest.sbin.");
    // The record is named by its path in the scratch directory, so the scripts can write to it
    // whatever is mounted over the programs' folder.
    std::string record = stubs.path("record");
    for (const char* name : { "reboot", "shutdown" }) {
        std::string stub = stubs.path(name);
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete before it is made executable. Each script appends the path it was called by and
        // its arguments.
        std::ofstream(stub) << "#!/bin/sh\necho \"$0 $*\" >> " << record << "\n";
        std::filesystem::permissions(stub, std::filesystem::perms(0755));
    }
    // Where /sbin is a link, this gives the directory it leads to, which is the one to cover.
    std::string systemPrograms = std::filesystem::canonical("/sbin").string();
    std::string failure = runInPrivateMountNamespace(
        [&] {
            if (mount(stubs.path().c_str(), systemPrograms.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return mountFailure("binding the stand-ins over " + systemPrograms);
            return std::string();
        },
        [&] {
            // The command column is what the script records. Without arguments the space between
            // "$0" and "$*" remains, which gives "/sbin/reboot " with a trailing space.
            const struct {
                const char* item;
                Items prompt;
                const char* notice;
                const char* command;
            } cases[] = {
                { "Reboot", { "Reboot?", "Reboot NRPD?", "", "OK", "Cancel" }, "Rebooting...", "/sbin/reboot \n" },
                { "Shutdown", { "Shutdown?", "Shutdown NRPD?", "", "OK", "Cancel" }, "Shutdown...",
                  "/sbin/shutdown -h now\n" },
            };
            NRPStatusOLEDPage status;
            for (const auto& c : cases) {
                openMainMenu(status, "Player");
                choose(c.item);
                EXPECT_EQ(textsOnly(), c.prompt);
                // Cancel first: back to the menu, nothing run.
                OLEDPage::GetCurrentPage()->doAction("Up");
                // "Up" from "OK", the first choice, wraps round to "Cancel", the last.
                OLEDPage::GetCurrentPage()->doAction("Enter");
                EXPECT_EQ(title(), "Main Menu");
                EXPECT_EQ(readFile(record), "");

                choose(c.item);
                OLEDPage::GetCurrentPage()->doAction("Enter");
                // After "OK" no page is current, so later input has no menu to act on. The notice
                // is the one text left on the panel.
                EXPECT_EQ(OLEDPage::GetCurrentPage(), nullptr);
                EXPECT_EQ(texts(), (std::vector<Text>{ { 4, 17, c.notice, true } }));
                // Read straight after Enter without waiting, so the command must have finished
                // before doAction returns.
                EXPECT_EQ(readFile(record), c.command);
                // Without this the next case would find the first command's line in its check
                // after "Cancel".
                std::filesystem::remove(record);
            }
        });
    EXPECT_EQ(failure, "");
}

} // namespace
