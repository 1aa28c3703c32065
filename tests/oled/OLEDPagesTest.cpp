// The generic pages drawn into a pixel buffer and compared with pictures in
// tests/oled/fixtures (NRP_UPDATE_FIXTURES=1 rewrites them from what is drawn,
// for a person to look at before committing), and the page statics.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "oled/OLEDPages.h"
#include "support/PixelDisplayDriver.h"

namespace {

using Text = PixelDisplayDriver::Text;

// Compares a drawn picture with its stored text file. A missing file reads as empty and so fails
// for any drawn picture, with the picture in the message.
void expectPicture(const std::string& name, const std::string& picture) {
    std::string path = std::string(NRP_OLED_FIXTURES) + "/" + name + ".txt";
    // Only the presence of the variable counts, so any value, even 0, rewrites the files and makes
    // these checks pass without comparing.
    if (std::getenv("NRP_UPDATE_FIXTURES")) {
        std::ofstream(path) << picture;
        return;
    }
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(picture, expected.str()) << name << " as drawn:\n" << picture;
}

// A panel of 64 rows shows five items below the title, so eight are enough to make a menu scroll.
const std::vector<std::string> EIGHT_ITEMS = { "Item 0", "Item 1", "Item 2", "Item 3",
                                               "Item 4", "Item 5", "Item 6", "Item 7" };

class OLEDPagesTest : public ::testing::Test {
protected:
    void SetUp() override { useDriver(64, false); }
    // These settings are statics shared by every test in the program, so each is put back to its
    // default. A page on a test's stack is already gone by now, so a test that made one current
    // has to clear it itself.
    void TearDown() override {
        OLEDPage::SetCurrentPage(nullptr);
        OLEDPage::SetDisplayDriver(nullptr);
        OLEDPage::SetOLEDType(OLEDPage::OLEDType::NORMAL);
        OLEDPage::oledFlipped = false;
        OLEDPage::oledForcedOff = false;
    }

    // OLEDPage takes ownership of the driver, and `driver` only observes it. The pointer must not
    // be used once another driver, or none, has been set.
    void useDriver(int height, bool titleFont) {
        auto made = std::make_unique<PixelDisplayDriver>(height, titleFont);
        driver = made.get();
        OLEDPage::SetDisplayDriver(std::move(made));
    }
    // The texts printed below the title.
    std::vector<std::string> bodyTexts() const {
        // The highlighted entry is printed dark on a lit bar, so a text that is not white appears
        // in brackets. The title sits above y 8 and is skipped.
        std::vector<std::string> shown;
        for (const Text& text : driver->texts)
            if (text.y >= 8)
                shown.push_back(text.white ? text.text : "[" + text.text + "]");
        return shown;
    }

    PixelDisplayDriver* driver = nullptr;
};

// A page that records when it is shown and hidden.
class RecordingPage : public OLEDPage {
public:
    // The page keeps a reference to the log and writes to it even from its destructor, so the log
    // must be declared before the page.
    RecordingPage(std::vector<std::string>& log, const std::string& name) : events(log), pageName(name) {}
    ~RecordingPage() override { events.push_back(pageName + " deleted"); }
    void displaying() override { events.push_back(pageName + " displaying"); }
    void hiding() override { events.push_back(pageName + " hiding"); }
    bool doAction(const std::string& action) override { return true; }

private:
    std::vector<std::string>& events;
    std::string pageName;
};

} // namespace

TEST_F(OLEDPagesTest, AnEightItemMenuScrollsWithItsCursor) {
    MenuOLEDPage menu("Menu", EIGHT_ITEMS, nullptr);
    // displaying() draws the page without making it current, which is all the drawing tests need.
    menu.displaying();
    expectPicture("menu-first", driver->pictures.back());
    // The cursor reaches the fifth row without scrolling. Only the next Down moves the window, and
    // by a single item.
    for (int i = 0; i < 4; i++)
        menu.doAction("Down");
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "Item 0", "Item 1", "Item 2", "Item 3", "[Item 4]" }));
    menu.doAction("Down");
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "Item 1", "Item 2", "Item 3", "Item 4", "[Item 5]" }));
    expectPicture("menu-down-from-4", driver->pictures.back());
    // The two presses take the cursor from item 5 to 7, which shows that "Test/Down" moves like
    // "Down". One more wraps to item 0 and takes the window back to the top.
    menu.doAction("Down");
    menu.doAction("Test/Down");
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "Item 3", "Item 4", "Item 5", "Item 6", "[Item 7]" }));
    menu.doAction("Down");
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "[Item 0]", "Item 1", "Item 2", "Item 3", "Item 4" }));

    menu.doAction("Up");
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "Item 3", "Item 4", "Item 5", "Item 6", "[Item 7]" }));
    expectPicture("menu-up-from-0", driver->pictures.back());
    // Going up from item 7, the window showing items 3 to 7 stays put until the cursor passes item
    // 3. The fifth press reaches item 2 and scrolls by one.
    for (int i = 0; i < 5; i++)
        menu.doAction("Up");
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "[Item 2]", "Item 3", "Item 4", "Item 5", "Item 6" }));
}

TEST_F(OLEDPagesTest, MenuItemsAreChosenWithEnterAndBackReturnsToTheParent) {
    std::vector<std::string> events;
    RecordingPage parent(events, "parent");
    std::vector<std::string> chosen;
    MenuOLEDPage menu("Menu", { "One", "Two" }, [&](const std::string& item) { chosen.push_back(item); }, &parent);
    OLEDPage::SetCurrentPage(&menu);
    menu.doAction("Down");
    EXPECT_TRUE(menu.doAction("Enter"));
    EXPECT_EQ(chosen, std::vector<std::string>{ "Two" });
    // All items fit: the bar spans the whole line.
    expectPicture("menu-fits", driver->pictures.back());
    // The menu is on the stack and not marked autoDelete, so leaving it does not delete it. The
    // parent is shown once.
    menu.doAction("Back");
    EXPECT_EQ(OLEDPage::GetCurrentPage(), &parent);
    EXPECT_EQ(events, std::vector<std::string>{ "parent displaying" });
    // The parent is a local, so it must stop being current before it goes out of scope. Otherwise
    // the TearDown call would send hiding() to a destroyed page.
    OLEDPage::SetCurrentPage(nullptr);

    // With no items, no callback and no parent, every action must still be handled, even one the
    // menu does not know.
    MenuOLEDPage empty("Empty", {}, nullptr);
    empty.displaying();
    for (const char* action : { "Down", "Up", "Enter", "Back", "Sideways" })
        EXPECT_TRUE(empty.doAction(action)) << action;
}

TEST_F(OLEDPagesTest, AShortListNeitherScrollsNorShowsArrows) {
    ListOLEDPage list("Status", { "Line one", "Line two", "Line three" }, nullptr);
    list.displaying();
    std::string shown = driver->pictures.back();
    expectPicture("list-three-lines", shown);
    list.doAction("Down");
    list.doAction("Test/Down");
    // The last picture has to match the first exactly: with everything visible, Down has no
    // effect.
    EXPECT_EQ(driver->pictures.back(), shown);
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "Line one", "Line two", "Line three" }));
}

TEST_F(OLEDPagesTest, ALongListScrollsWithArrows) {
    std::vector<std::string> lines = { "L0", "L1", "L2", "L3", "L4", "L5", "L6" };
    ListOLEDPage list("Long", lines, nullptr);
    list.displaying();
    list.doAction("Down");
    list.doAction("Down");
    // Seven lines with five visible leave 7 - 5 = 2 as the furthest first line, so the third Down
    // changes nothing.
    list.doAction("Down");
    // Two lines remain below the first page: it stops there.
    EXPECT_EQ(bodyTexts(), (std::vector<std::string>{ "L2", "L3", "L4", "L5", "L6" }));
    expectPicture("list-scrolled-to-end", driver->pictures.back());
    // At the end "Test/Down" starts over from the top, where a plain Down stays. Up on the first
    // page stays as well and does not wrap as it does in a menu.
    list.doAction("Test/Down");
    EXPECT_EQ(bodyTexts().front(), "L0");
    list.doAction("Up");
    EXPECT_EQ(bodyTexts().front(), "L0");
}

TEST_F(OLEDPagesTest, AYesNoPromptPlacesItsButtons) {
    std::vector<std::string> pressed;
    PromptOLEDPage prompt("Reboot", "Reboot the", "player?", { "Yes", "No" },
                          [&](const std::string& button) { pressed.push_back(button); });
    prompt.displaying();
    // An x of -1 marks a text printed centred. The selected button is the one that is not white,
    // and the first button is selected at the start.
    EXPECT_EQ(driver->texts, (std::vector<Text>{ { -1, 0, "Reboot", false },
                                                 { -1, 22, "Reboot the", true },
                                                 { -1, 32, "player?", true },
                                                 { 25, 42, "Yes", false },
                                                 { 89, 42, "No", true } }));
    expectPicture("prompt-yes-no", driver->pictures.back());
    prompt.doAction("Down");
    // Each redraw starts the list of texts afresh, so indexes 3 and 4 stay the two buttons after
    // the title and the two message lines.
    EXPECT_EQ(driver->texts[3], (Text{ 25, 42, "Yes", true }));
    EXPECT_EQ(driver->texts[4], (Text{ 89, 42, "No", false }));
    // With two buttons the selection wraps in both directions: Down returns from No to Yes, and Up
    // goes from Yes to No.
    prompt.doAction("Down");
    EXPECT_FALSE(driver->texts[3].white);
    prompt.doAction("Up");
    EXPECT_FALSE(driver->texts[4].white);
    // Enter passes the button's text to the callback and returns false, unlike the menu's Enter.
    EXPECT_FALSE(prompt.doAction("Enter"));
    EXPECT_EQ(pressed, std::vector<std::string>{ "No" });
}

TEST_F(OLEDPagesTest, TitlesFollowTheDisplayKind) {
    // firstLine is the y that displayTitle returns for the content below it, and maxLines is how
    // many lines a list then fits. The banded panel loses a line when it is upside down, 4 instead
    // of 5.
    struct Case {
        const char* name;
        OLEDPage::OLEDType type;
        bool flipped;
        int height;
        bool titleFont;
        int maxLines;
        int firstLine;
        std::vector<Text> title;
    };
    using T = OLEDPage::OLEDType;
    const Case cases[] = {
        { "normal", T::NORMAL, false, 64, false, 5, 12, { { -1, 0, "Menu", false } } },
        { "small", T::SMALL, false, 32, false, 3, 8, { { -1, 0, "Menu", false } } },
        { "grey 128x128", T::NORMAL, false, 128, false, 11, 12, { { -1, 0, "Menu", false } } },
        { "banded", T::BANDED, false, 64, true, 5, 16, { { -1, 0, "Roboto_Medium_14:Menu", true } } },
        { "banded without the font", T::BANDED, false, 64, false, 5, 16, { { -1, 4, "Menu", true } } },
        { "banded upside down", T::BANDED, true, 64, true, 4, 11, { { -1, 0, "Menu", false } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useDriver(c.height, c.titleFont);
        OLEDPage::SetOLEDType(c.type);
        OLEDPage::oledFlipped = c.flipped;
        MenuOLEDPage page("Menu", {}, nullptr);
        // Dropping what was recorded before leaves only the title's own texts to compare.
        driver->texts.clear();
        EXPECT_EQ(page.displayTitle(), c.firstLine);
        EXPECT_EQ(driver->texts, c.title);
        // The font is back to the built-in one after the title.
        driver->printString(0, 0, "x", true);
        EXPECT_EQ(driver->texts.back().text, "x");
        // Twenty lines are more than the tallest panel's 11, so the count below measures the panel
        // and not the list.
        std::vector<std::string> lines(20, "line");
        ListOLEDPage list("List", lines, nullptr);
        list.displaying();
        int shown = 0;
        for (const Text& text : driver->texts)
            shown += text.text == "line";
        EXPECT_EQ(shown, c.maxLines);
    }
    // The loop ends on a banded panel that is upside down, so the type and flip are set again
    // before the pictures are compared.
    useDriver(64, true);
    OLEDPage::SetOLEDType(T::BANDED);
    OLEDPage::oledFlipped = false;
    ListOLEDPage banded("Status", { "Line one", "Line two" }, nullptr);
    banded.displaying();
    expectPicture("banded-title", driver->pictures.back());
    OLEDPage::SetOLEDType(T::NORMAL);
    useDriver(64, false);
    PromptOLEDPage small("Title", "one", "two", { "OK" });
    small.displaying();
    expectPicture("normal-title", driver->pictures.back());
}

TEST_F(OLEDPagesTest, NothingIsDrawnWhileTheBusIsLentOut) {
    // The flag is set after SetUp has installed the driver, so the driver is there and only the
    // flag holds the pages back.
    OLEDPage::oledForcedOff = true;
    MenuOLEDPage menu("Menu", EIGHT_ITEMS, nullptr);
    ListOLEDPage list("List", { "a" }, nullptr);
    PromptOLEDPage prompt("Prompt", "a", "b", { "Yes", "No" });
    menu.displaying();
    menu.doAction("Down");
    list.displaying();
    prompt.displaying();
    prompt.doAction("Down");
    // With no title drawn the content would start at 0, not at 12 as usual on this panel.
    EXPECT_EQ(menu.displayTitle(), 0);
    OLEDPage::printString(0, 0, "text");
    OLEDPage::printStringCentered(0, "text");
    EXPECT_TRUE(driver->pictures.empty());
    EXPECT_TRUE(driver->texts.empty());
    // A dark row is a bare newline, so 64 of them are an untouched panel.
    EXPECT_EQ(PixelDisplayDriver::picture(), std::string(64, '\n'));
}

TEST_F(OLEDPagesTest, ReplacedPagesAreHiddenAndDeletedWhenMadeOnTheFly) {
    std::vector<std::string> events;
    RecordingPage kept(events, "kept");
    auto* temporary = new RecordingPage(events, "temporary");
    // autoDelete hands the page over to SetCurrentPage, which deletes it once it is replaced. The
    // page must be on the heap, and `temporary` must not be used after the next call.
    temporary->autoDelete = true;
    OLEDPage::SetCurrentPage(temporary);
    OLEDPage::SetCurrentPage(&kept);
    OLEDPage::SetCurrentPage(nullptr);
    EXPECT_EQ(OLEDPage::GetCurrentPage(), nullptr);
    // The old page is hidden and deleted before the new one is displayed. The kept page is only
    // hidden; it stays with the test, and its own deletion is logged after this comparison.
    EXPECT_EQ(events, (std::vector<std::string>{ "temporary displaying", "temporary hiding", "temporary deleted",
                                                 "kept displaying", "kept hiding" }));
}

TEST_F(OLEDPagesTest, WithoutADriverDrawingDoesNothingAndSizesAreDefaults) {
    // From here on the fixture's `driver` must not be used.
    OLEDPage::SetDisplayDriver(nullptr);
    EXPECT_EQ(OLEDPage::GetLEDDisplayWidth(), 128);
    EXPECT_EQ(OLEDPage::GetLEDDisplayHeight(), 32);
    EXPECT_EQ(OLEDPage::getMinimumRefresh(), 1000);
    MenuOLEDPage menu("Menu", EIGHT_ITEMS, nullptr);
    menu.displaying();
    menu.doAction("Down");
    OLEDPage::displayOff();
    std::vector<std::string> chosen;
    MenuOLEDPage small("Menu", EIGHT_ITEMS, [&](const std::string& item) { chosen.push_back(item); }, nullptr);
    small.displaying();
    // The cursor works without a panel too: Up wraps from the first item to the last, so Enter
    // picks "Item 7".
    small.doAction("Up");
    small.doAction("Enter");
    EXPECT_EQ(chosen, std::vector<std::string>{ "Item 7" });
}

TEST_F(OLEDPagesTest, DisplayTypesOutsideTheRangesChangeNothingOrSwitchOff) {
    OLEDPage::SetOLEDType(OLEDPage::OLEDType::NORMAL);
    // Both calls return 0, so the result does not tell the two apart. The type does: 21 leaves it
    // and the driver alone, while 0 sets it to NONE.
    EXPECT_EQ(OLEDPage::InitializeDisplay(21), 0);
    EXPECT_EQ(OLEDPage::GetOLEDType(), OLEDPage::OLEDType::NORMAL);
    // The test driver is still in place.
    EXPECT_EQ(OLEDPage::GetLEDDisplayHeight(), 64);
    EXPECT_EQ(OLEDPage::InitializeDisplay(0), 0);
    EXPECT_EQ(OLEDPage::GetOLEDType(), OLEDPage::OLEDType::NONE);
}
