// The wired network pages: what they read from the interface, the two
// configuration files and the resolver file, the exact files they write
// (never through a planted link), and the address editor.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "oled/NetworkOLEDPage.h"
#include "oled/PageTestFixture.h"
#include "support/SimulatedBoard.h"

namespace fs = std::filesystem;

namespace {

using Items = std::vector<std::string>;

// Both paths are relative to the media directory and go through getNRPMediaDir before use.
const char* const INTERFACE_FILE = "/config/interface.eth0";
const char* const DNS_FILE = "/config/dns";

class NetworkPageTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the panel is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // All six lines fit on a panel this tall.
        usePanel(128);
        parent = std::make_unique<ListOLEDPage>("Main Menu", Items{}, nullptr);
    }
    // The current page is cleared before the parent is destroyed, so that OLEDPage never holds a
    // pointer to a deleted page. This also takes care of a page left open by a test that ended
    // early.
    void TearDown() override {
        if (!IsSkipped())
            OLEDPage::SetCurrentPage(nullptr);
        parent.reset();
        PageTest::TearDown();
    }

    // A network page shown as the main menu shows it. It deletes itself when
    // Back leaves it.
    NRPNetworkOLEDPage* openNetworkPage() {
        auto* page = new NRPNetworkOLEDPage(parent.get());
        OLEDPage::SetCurrentPage(page);
        return page;
    }
    // Back to the main menu, which deletes the page (and any editor).
    void leave() {
        // In the editor Back only steps one digit to the left until the first digit is reached, so
        // leaving can take many presses. The loop therefore watches the current page and does not
        // count.
        while (OLEDPage::GetCurrentPage() && OLEDPage::GetCurrentPage() != parent.get())
            OLEDPage::GetCurrentPage()->doAction("Back");
    }
    // The current page is looked up for every press, because a press can replace or delete it. The
    // twelfth Enter in the editor, for one, brings the network page back.
    void press(const std::string& action, int times = 1) {
        for (int i = 0; i < times; i++)
            OLEDPage::GetCurrentPage()->doAction(action);
    }
    Items items() const {
        Items shown = textsOnly();
        // The first text is the title. A page must have been drawn before this is called, as there
        // is nothing to erase from an empty list.
        shown.erase(shown.begin());
        return shown;
    }
    // The address the editor shows.
    std::string edited() const { return texts().size() == 2 ? texts()[1].text : ""; }
    static void writeMedia(const std::string& relative, const std::string& text) {
        std::ofstream(getNRPMediaDir(relative)) << text;
    }
    static std::string readMedia(const std::string& relative) { return readFile(getNRPMediaDir(relative)); }
    // Looks for a part of any message logged so far in the test, not just the latest. A loop over
    // cases can therefore find a message that an earlier case caused.
    bool logged(const std::string& part) const {
        for (const std::string& message : LogMessages()) {
            if (message.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    SimulatedBoard board;
    std::unique_ptr<ListOLEDPage> parent;
};

TEST_F(NetworkPageTest, SettingsComeFromTheInterfaceThenTheFilesKeepingOnlyAddresses) {
    // A null pointer means that the file does not exist. In the second case the refused IPv6
    // server does not use up a place: the next two fill D1 and D2, and the fourth entry is
    // dropped. In the third case DNS1 is set, so the resolver file is left alone and D2 stays
    // empty.
    const struct {
        const char* interfaceFile;
        const char* dnsFile;
        const char* resolver;
        Items items;
        const char* message;
    } cases[] = {
        { nullptr, nullptr, nullptr,
          { "Type: DHCP", "IP:10.97.1.5", "NM:255.255.255.0", "GW:10.97.1.1", "D1:", "D2:" }, nullptr },
        { nullptr, nullptr, "# local\nnameserver ::1\nnameserver 9.9.9.9\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n",
          { "Type: DHCP", "IP:10.97.1.5", "NM:255.255.255.0", "GW:10.97.1.1", "D1:9.9.9.9", "D2:1.1.1.1" },
          "'::1' is no IPv4 address" },
        { "INTERFACE=eth0\nPROTO=static\nADDRESS=192.0.2.10\nNETMASK=255.255.0.0\nGATEWAY=192.0.2.1\n",
          "DNS1=\"192.0.2.53\"\nDNS2=\"\"\n", "nameserver 9.9.9.9\n",
          { "Type: Static", "IP:192.0.2.10", "NM:255.255.0.0", "GW:192.0.2.1", "D1:192.0.2.53", "D2:" }, nullptr },
        // An empty first server sends the page to the resolver file.
        { nullptr, "DNS1=\"\"\nDNS2=\"192.0.2.54\"\n", "nameserver 9.9.9.9\nnameserver 1.1.1.1\n",
          { "Type: DHCP", "IP:10.97.1.5", "NM:255.255.255.0", "GW:10.97.1.1", "D1:9.9.9.9", "D2:192.0.2.54" },
          nullptr },
        // Text that is no address or protocol never reaches the page.
        { "PROTO=static; reboot\nADDRESS=10.0.0.1 && halt\nNETMASK=255.255.255.256\nGATEWAY=$(id)\nADDRESS\n",
          "DNS1=\"1.2.3.4\nDNS2=`id`\n", nullptr,
          { "Type: DHCP", "IP:10.97.1.5", "NM:255.255.255.0", "GW:10.97.1.1", "D1:", "D2:" },
          "Ignoring PROTO" },
    };
    for (const auto& c : cases) {
        // Files of the case before must not leak into this one. Removing a file that is not there
        // is no error, which the first round relies on.
        fs::remove(getNRPMediaDir(INTERFACE_FILE));
        fs::remove(getNRPMediaDir(DNS_FILE));
        fs::remove(board.path("/etc/resolv.conf"));
        if (c.interfaceFile)
            writeMedia(INTERFACE_FILE, c.interfaceFile);
        if (c.dnsFile)
            writeMedia(DNS_FILE, c.dnsFile);
        if (c.resolver)
            board.write("/etc/resolv.conf", c.resolver);
        openNetworkPage();
        EXPECT_EQ(items(), c.items) << (c.interfaceFile ? c.interfaceFile : "") << (c.dnsFile ? c.dnsFile : "");
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << c.message;
        // Leaving deletes the page, so the next case reads its settings afresh.
        leave();
    }
    // All of these come from the last case, whose messages are still in the log after the loop.
    for (const char* rejected : { "Ignoring ADDRESS", "Ignoring NETMASK", "Ignoring GATEWAY", "Ignoring DNS1",
                                  "Ignoring DNS2" })
        EXPECT_TRUE(logged(rejected)) << rejected;

    // What is written back holds only what the page kept.
    openNetworkPage();
    // The files of the last case are still in place. Enter on the type line switches to static and
    // writes the file anew from the page's values, so none of the refused text is copied back.
    press("Enter");
    EXPECT_EQ(readMedia(INTERFACE_FILE),
              "INTERFACE=eth0\nPROTO=static\nADDRESS=10.97.1.5\nNETMASK=255.255.255.0\nGATEWAY=10.97.1.1\n");
    leave();
}

TEST_F(NetworkPageTest, WithDhcpOnlyTheTypeChangesAndEachChangeRewritesBothFiles) {
    openNetworkPage();
    // With DHCP the cursor has nowhere to go, and moving it must not write a file either.
    press("Down");
    press("Up");
    press("Test/Down");
    EXPECT_EQ(highlighted(), "Type: DHCP");
    EXPECT_FALSE(fs::exists(getNRPMediaDir(INTERFACE_FILE)));

    press("Enter");
    EXPECT_EQ(highlighted(), "Type: Static");
    EXPECT_EQ(readMedia(INTERFACE_FILE),
              "INTERFACE=eth0\nPROTO=static\nADDRESS=10.97.1.5\nNETMASK=255.255.255.0\nGATEWAY=10.97.1.1\n");
    EXPECT_EQ(readMedia(DNS_FILE), "DNS1=\"\"\nDNS2=\"\"\n");
    for (const char* file : { INTERFACE_FILE, DNS_FILE }) {
        struct stat info;
        ASSERT_EQ(stat(getNRPMediaDir(file).c_str(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
        // exactly rw-rw-r-- and nothing more.
        EXPECT_EQ(info.st_mode & 07777, 0664u) << file;
    }

    // Static: the cursor moves.
    press("Down");
    EXPECT_EQ(highlighted(), "IP:10.97.1.5");
    press("Up");
    press("Enter");
    EXPECT_EQ(highlighted(), "Type: DHCP");
    // Under DHCP the address lines are left out of the file altogether, not written empty.
    EXPECT_EQ(readMedia(INTERFACE_FILE), "INTERFACE=eth0\nPROTO=dhcp\n");
    EXPECT_EQ(readMedia(DNS_FILE), "DNS1=\"\"\nDNS2=\"\"\n");

    press("Back");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), parent.get());
}

TEST_F(NetworkPageTest, TheEditorChangesOneDigitAtATimeAndSavesOnTheLastEnter) {
    // The netmask and gateway are missing on purpose: the page takes them from the interface, and
    // the saved file at the end contains them.
    writeMedia(INTERFACE_FILE, "PROTO=static\nADDRESS=10.97.1.5\n");
    openNetworkPage();

    // An empty server starts at zero; twelve presses of Enter save it.
    press("Down", 4);
    press("Enter");
    EXPECT_EQ(texts()[0].text, "DNS 1");
    EXPECT_EQ(edited(), "000.000.000.000");
    // Each of the twelve digits takes one Enter, and the last one saves and returns to the page
    // with the cursor back on the type line.
    press("Enter", 12);
    EXPECT_EQ(highlighted(), "Type: Static");
    EXPECT_EQ(items()[4], "D1:0.0.0.0");
    EXPECT_EQ(readMedia(DNS_FILE), "DNS1=\"0.0.0.0\"\nDNS2=\"\"\n");

    // Saving unchanged stores the address without its padding.
    press("Down");
    press("Enter");
    EXPECT_EQ(texts()[0].text, "IP Address");
    EXPECT_EQ(edited(), "010.097.001.005");
    press("Enter", 12);
    EXPECT_EQ(items()[1], "IP:10.97.1.5");

    // Down on 0 gives 9, Up on 9 gives 0; Back steps left over the dots.
    press("Down");
    press("Enter");
    // A digit wraps without carrying into its neighbour. An octet such as 910 may stand in the
    // editor meanwhile, because the range is only checked on saving.
    press("Down");
    EXPECT_EQ(edited(), "910.097.001.005");
    press("Up");
    EXPECT_EQ(edited(), "010.097.001.005");
    // Four Enters go from digit 0 to digit 4, the second of the next octet. Two Backs return to
    // digit 2, so Up turns 010 into 011.
    press("Enter", 4);
    press("Back", 2);
    press("Up");
    EXPECT_EQ(edited(), "011.097.001.005");

    // Back on the first digit leaves without saving.
    press("Back", 3);
    EXPECT_EQ(highlighted(), "Type: Static");
    EXPECT_EQ(items()[1], "IP:10.97.1.5");
    EXPECT_EQ(readMedia(INTERFACE_FILE),
              "INTERFACE=eth0\nPROTO=static\nADDRESS=10.97.1.5\nNETMASK=255.255.255.0\nGATEWAY=10.97.1.1\n");
    leave();
}

TEST_F(NetworkPageTest, AnOctetAbove255KeepsTheEditorOnItAndWritesNothing) {
    writeMedia(INTERFACE_FILE, "PROTO=static\nADDRESS=10.97.1.5\n");
    openNetworkPage();
    press("Down");
    press("Enter");
    // The last octet becomes 999.
    press("Enter", 9);
    press("Down");
    press("Enter");
    press("Down");
    press("Enter");
    press("Up", 4);
    EXPECT_EQ(edited(), "010.097.001.999");
    press("Enter");
    EXPECT_EQ(texts()[0].text, "IP Address");
    EXPECT_EQ(edited(), "010.097.001.999");
    EXPECT_TRUE(logged("IP Address 010.097.001.999 is no IPv4 address"));
    // Saving writes both files, and this one did not exist before, so its absence shows that the
    // refused address triggered no write.
    EXPECT_FALSE(fs::exists(getNRPMediaDir(DNS_FILE)));
    // The cursor stayed on the last digit.
    press("Up");
    EXPECT_EQ(edited(), "010.097.001.990");

    // An earlier octet above 255 takes the cursor back to its last digit.
    press("Back", 11);
    press("Up", 9);
    EXPECT_EQ(edited(), "910.097.001.990");
    press("Enter", 1);
    press("Up", 8);
    press("Enter", 1);
    press("Up", 9);
    EXPECT_EQ(edited(), "999.097.001.990");
    // Nine Enters reach the last digit and the tenth tries to save. Both outer octets are too
    // large now, and the first one wins: the cursor lands on digit 2, where Up turns 999 into 990.
    press("Enter", 10);
    EXPECT_EQ(edited(), "999.097.001.990");
    press("Up");
    EXPECT_EQ(edited(), "990.097.001.990");
    EXPECT_FALSE(fs::exists(getNRPMediaDir(DNS_FILE)));
    leave();
}

TEST_F(NetworkPageTest, TheEditorPointsAtTheDigitFromAboveAndBelow) {
    usePanel(64);
    openNetworkPage();
    press("Enter");
    press("Down");
    press("Enter");
    press("Enter", 2);
    // Under a framed title of 12 rows: arrows above (rows 15-19) and below
    // (rows 32-36) the third digit, which starts at x 22.
    std::string art = PixelDisplayDriver::picture();
    std::vector<std::string> rows;
    // Every row of the picture ends with a newline, so the start finally equals the size and the
    // loop ends.
    for (size_t start = 0; start < art.size(); start = art.find('\n', start) + 1)
        rows.push_back(art.substr(start, art.find('\n', start) - start));
    auto columns = [&](int row) {
        std::string line = rows[size_t(row)];
        // Rows are padded first because their dark ends are missing, and substr would throw on a
        // row shorter than 18. The 12 columns cover x 18 to 29, so the tips at offset 6 are at x
        // 24, with bases from x 21 to 27.
        line.resize(40, '.');
        return line.substr(18, 12);
    };
    EXPECT_EQ(columns(15), "......#.....");
    EXPECT_EQ(columns(19), "...#######..");
    EXPECT_EQ(columns(32), "...#######..");
    EXPECT_EQ(columns(36), "......#.....");
    EXPECT_EQ(texts()[1], (PixelDisplayDriver::Text{ 10, 22, "010.097.001.005", true }));
    leave();
}

TEST_F(NetworkPageTest, APlantedLinkIsReplacedNotFollowed) {
    ScratchDirectory outside("nrptest.outside.");
    std::string victim = outside.path("victim");
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, getNRPMediaDir(INTERFACE_FILE));
    fs::create_symlink(victim, getNRPMediaDir(DNS_FILE));

    openNetworkPage();
    // The link's target exists and is readable, yet the page refuses to read through it and keeps
    // the interface's values.
    EXPECT_TRUE(logged("Unable to read " + getNRPMediaDir(INTERFACE_FILE)));
    press("Enter");
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(getNRPMediaDir(INTERFACE_FILE)));
    EXPECT_EQ(readMedia(INTERFACE_FILE),
              "INTERFACE=eth0\nPROTO=static\nADDRESS=10.97.1.5\nNETMASK=255.255.255.0\nGATEWAY=10.97.1.1\n");
    EXPECT_EQ(readMedia(DNS_FILE), "DNS1=\"\"\nDNS2=\"\"\n");
    leave();

    // A linked folder is not entered at all.
    fs::remove_all(getNRPMediaDir("/config"));
    fs::create_symlink(outside.path(), getNRPMediaDir("/config"));
    openNetworkPage();
    press("Enter");
    // The page still switches to static when the write fails; only the log tells of it.
    EXPECT_EQ(highlighted(), "Type: Static");
    EXPECT_TRUE(logged("Unable to write " + getNRPMediaDir(INTERFACE_FILE)));
    // The one entry is the victim itself, so neither a settings file nor a temporary one was left
    // behind the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(victim), "untouched");
    leave();
    // Removes the link itself, not the directory it points to.
    fs::remove(getNRPMediaDir("/config"));
}

} // namespace
