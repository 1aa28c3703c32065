// The page statics, the display-type dispatch and the generic pages.

#include "oled/OLEDPages.h"

#include <algorithm>

#include "oled/I2C1602_2004_DisplayDriver.h"
#include "oled/SSD1306DisplayDriver.h"

// Not an owner in general: SetCurrentPage deletes the page it leaves only if that page has
// autoDelete set.
OLEDPage* OLEDPage::currentPage = nullptr;
std::unique_ptr<DisplayDriver> OLEDPage::displayDriver;
// Passed by reference to the driver's initialize, which stores the bus where it found the display.
int OLEDPage::DISPLAY_I2CBUS = 0;
OLEDPage::OLEDType OLEDPage::oledType = OLEDPage::OLEDType::NORMAL;
bool OLEDPage::oledFlipped = false;
bool OLEDPage::oledForcedOff = false;
bool OLEDPage::has4DirectionControls = false;

namespace {
constexpr const char* TITLE_FONT = "Roboto_Medium_14";
}

// Sorts the type number: negative counts as 1, 0 means no display, up to 10 is a pixel OLED and 11
// to 20 a character LCD. Above 20 it returns 0 and leaves driver and type as they were.
int OLEDPage::InitializeDisplay(int displayType) {
    if (displayType == 0) {
        oledType = OLEDType::NONE;
        return 0;
    }
    if (displayType > 20)
        return 0;
    bool lcd = displayType > 10;
    int type = displayType < 0 ? 1 : displayType;
    // The old driver goes before the new one claims the panel's globals.
    displayDriver.reset();
    if (lcd)
        displayDriver = std::make_unique<I2C1602_2004_DisplayDriver>(type);
    else
        displayDriver = std::make_unique<SSD1306DisplayDriver>(type);
    if (!displayDriver->initialize(DISPLAY_I2CBUS)) {
        // Without a driver the drawing calls do nothing and the size calls return their defaults,
        // so pages can still run.
        displayDriver.reset();
        oledType = OLEDType::NONE;
        return 0;
    }
    if (lcd) {
        oledType = OLEDType::LCD;
    } else {
        if (type == 3 || type == 4)
            oledType = OLEDType::SMALL;
        else if (type == 7 || type == 8)
            oledType = OLEDType::BANDED;
        else
            oledType = OLEDType::NORMAL;
        // Even OLED types are the flipped ones: type 8 is BANDED and flipped, type 7 BANDED and
        // upright. LCD types leave the flag alone.
        oledFlipped = type % 2 == 0;
    }
    return 1;
}

// Leaves oledType unchanged; a caller that needs another layout sets it with SetOLEDType, before
// building pages, as they fix their line count when constructed.
void OLEDPage::SetDisplayDriver(std::unique_ptr<DisplayDriver> driver) {
    displayDriver = std::move(driver);
}

// The old page is told it is hiding while it still exists, then deleted if it asks for that, and
// only then is the new one drawn. A page that calls this from its own method may be gone on return
// and must not touch its members.
void OLEDPage::SetCurrentPage(OLEDPage* page) {
    if (currentPage) {
        currentPage->hiding();
        if (currentPage->autoDelete)
            delete currentPage;
    }
    currentPage = page;
    if (currentPage)
        currentPage->displaying();
}

void OLEDPage::printString(int x, int y, const std::string& text, bool white) {
    if (displayDriver && !oledForcedOff)
        displayDriver->printString(x, y, text, white);
}
void OLEDPage::printStringCentered(int y, const std::string& text, bool white) {
    if (displayDriver && !oledForcedOff)
        displayDriver->printStringCentered(y, text, white);
}
void OLEDPage::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white) {
    if (displayDriver)
        displayDriver->fillTriangle(x0, y0, x1, y1, x2, y2, white);
}
void OLEDPage::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) {
    if (displayDriver)
        displayDriver->drawLine(x0, y0, x1, y1, white);
}
void OLEDPage::drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) {
    if (displayDriver)
        displayDriver->drawBitmap(x, y, bitmap, w, h, white);
}
void OLEDPage::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    if (displayDriver)
        displayDriver->drawRect(x, y, w, h, white);
}
void OLEDPage::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    if (displayDriver)
        displayDriver->fillRect(x, y, w, h, white);
}
void OLEDPage::clearDisplay() {
    if (displayDriver)
        displayDriver->clearDisplay();
}
void OLEDPage::flushDisplay() {
    if (displayDriver)
        displayDriver->flushDisplay();
}
void OLEDPage::displayOff() {
    if (displayDriver)
        displayDriver->displayOff();
}
int OLEDPage::GetLEDDisplayWidth() {
    // The fallback sizes let pages be laid out before a driver exists.
    return displayDriver ? displayDriver->getWidth() : 128;
}
int OLEDPage::GetLEDDisplayHeight() {
    return displayDriver ? displayDriver->getHeight() : 32;
}
int OLEDPage::getMinimumRefresh() {
    return displayDriver ? displayDriver->getMinimumRefresh() : 1000;
}
bool OLEDPage::setFont(const std::string& name) {
    return displayDriver && displayDriver->setFont(name);
}

// The line count is fixed here and drives pitch, frame and scrolling later on. An LCD loses one
// row to the title: 32 pixels are four rows, which leaves three lines.
TitledOLEDPage::TitledOLEDPage(const std::string& pageTitle) : title(pageTitle) {
    maxLines = GetLEDDisplayHeight() == 128 ? 11 : 5;
    if (oledType == OLEDType::SMALL)
        maxLines = 3;
    else if (oledType == OLEDType::LCD)
        maxLines = GetLEDDisplayHeight() / 8 - 1;
    else if (oledType == OLEDType::BANDED && oledFlipped)
        maxLines = 4;
}

// On an OLED the text keeps clear of the frame's left edge; an LCD has no frame and starts at its
// first column.
int TitledOLEDPage::contentX() const {
    return oledType == OLEDType::LCD ? 0 : 6;
}

// The pitch fits the lines into the title's frame: four lines from y 11 at pitch 9 end at 46,
// inside a frame of 48 rows.
int TitledOLEDPage::linePitch() const {
    if (maxLines <= 3)
        return 8;
    return maxLines == 4 ? 9 : 10;
}

int TitledOLEDPage::displayTitle() {
    if (oledForcedOff)
        return 0;
    if (oledType == OLEDType::BANDED && !oledFlipped) {
        // The title font is dropped again straight away, or the content lines would be printed in
        // it too. If the driver refuses the font, the title sits lower in the same 16-row band.
        if (setFont(TITLE_FONT)) {
            printStringCentered(0, title);
            setFont("");
        } else {
            printStringCentered(4, title);
        }
        return 16;
    }
    if (oledType == OLEDType::LCD) {
        std::string line = title;
        // Counts the free columns and fills them with "=" on both sides. On 20 columns "eth0"
        // leaves 16, the two spaces make it 14, and seven rounds add seven signs to each side.
        // With an odd rest the last round adds one on the right only.
        int w = GetLEDDisplayWidth() / 6 - int(line.size());
        if (w > 4) {
            line = " " + line + " ";
            w -= 2;
        }
        for (int i = 0; i < w; i += 2)
            line = i + 1 == w ? line + "=" : "=" + line + "=";
        printString(0, 0, line);
        return 8;
    }
    static constexpr int FRAME_HEIGHTS[] = { 15, 23, 31, 47, 63, 63, 63, 63, 63, 63, 127 };
    // The table is indexed by line count; the range test keeps other counts from reading outside
    // it.
    int h = maxLines >= 1 && maxLines <= 11 ? FRAME_HEIGHTS[maxLines - 1] : 63;
    fillRect(0, 0, 128, 8, true);
    drawRect(0, 0, 128, h + 1, true);
    // Printed dark, because the bar filled just before is lit.
    printStringCentered(0, title, false);
    if (h > 50)
        return 12;
    return h < 33 ? 8 : 11;
}

ListOLEDPage::ListOLEDPage(const std::string& title, const std::vector<std::string>& pageLines, OLEDPage* parentPage)
    : TitledOLEDPage(title), lines(pageLines), parent(parentPage) {}

void ListOLEDPage::displaying() {
    offset = 0;
    display();
}

// Draws nothing when all lines fit. The up arrow appears once the list has scrolled, the down
// arrow while lines remain below; the lower arrow's place depends on how many lines the page
// holds.
void ListOLEDPage::displayScrollArrows(int y) {
    int count = int(lines.size());
    if (maxLines >= count)
        return;
    int top = 21, tip = 29;
    if (maxLines == 11) {
        top = 117;
        tip = 125;
    } else if (maxLines == 5) {
        top = 53;
        tip = 61;
    } else if (maxLines == 4) {
        top = 37;
        tip = 45;
    }
    if (offset > 0)
        fillTriangle(116, y + 8, 125, y + 8, 120, y);
    if (offset == 0 || offset + maxLines < count)
        fillTriangle(116, top, 125, top, 120, tip);
}

void ListOLEDPage::displayLine(int index, int y) {
    printString(contentX(), y, lines[index]);
}

// Redraws at the present offset, unlike displaying, which first goes back to the top. Lines go
// through the virtual displayLine, which is how a menu adds its highlight, and nothing is sent to
// the display before the final flush.
void ListOLEDPage::display() {
    if (oledForcedOff)
        return;
    clearDisplay();
    int y = displayTitle();
    displayScrollArrows(y);
    int end = std::min(int(lines.size()), offset + maxLines);
    for (int i = offset; i < end; i++, y += linePitch())
        displayLine(i, y);
    flushDisplay();
}

bool ListOLEDPage::doAction(const std::string& action) {
    int count = int(lines.size());
    if (action == "Down") {
        if (offset + maxLines < count)
            offset++;
        display();
    } else if (action == "Test/Down") {
        // "Down" stops at the end, but this action wraps, so one key can reach every line: with
        // seven lines and five shown the offset runs 0, 1, 2, 0.
        offset = offset + 1 + maxLines > count ? 0 : offset + 1;
        display();
    } else if (action == "Up") {
        if (offset > 0)
            offset--;
        display();
    } else if ((action == "Enter" || action == "Back") && parent) {
        // May delete this page, so only a constant is returned after it.
        SetCurrentPage(parent);
    }
    return true;
}

MenuOLEDPage::MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent)
    : ListOLEDPage(title, items, parent) {}

MenuOLEDPage::MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, Callback itemCallback,
                           OLEDPage* parent)
    : ListOLEDPage(title, items, parent), callback(std::move(itemCallback)) {}

void MenuOLEDPage::displaying() {
    selected = 0;
    offset = 0;
    display();
}

void MenuOLEDPage::displayLine(int index, int y) {
    if (index != selected) {
        ListOLEDPage::displayLine(index, y);
        return;
    }
    // The bar is shorter when the list scrolls: it then ends before x 116, where the arrows begin.
    fillRect(4, y, int(lines.size()) <= maxLines ? 120 : 110, 8, true);
    printString(contentX(), y, lines[index], false);
}

bool MenuOLEDPage::doAction(const std::string& action) {
    int count = int(lines.size());
    if (action == "Down" || action == "Test/Down") {
        selected++;
        // Also catches an empty list, where selected returns to 0 at once.
        if (selected >= count) {
            selected = 0;
            offset = 0;
        } else if (selected >= offset + maxLines) {
            // Scrolls just far enough to show the item on the last line: with five lines shown,
            // item 5 gives offset 1.
            offset = selected - maxLines + 1;
        }
        display();
    } else if (action == "Up") {
        if (count > 0) {
            selected--;
            if (selected < 0) {
                selected = count - 1;
                // Wrapping upwards shows the end of the list; max keeps the offset at 0 when the
                // list is shorter than the page.
                offset = std::max(0, count - maxLines);
            } else if (selected < offset) {
                offset = selected;
            }
        }
        display();
    } else if (action == "Enter") {
        if (count > 0)
            itemSelected(std::string(lines[selected]));
    } else if (action == "Back" && parent) {
        SetCurrentPage(parent);
    }
    return true;
}

void MenuOLEDPage::itemSelected(const std::string& item) {
    if (callback)
        callback(item);
}

PromptOLEDPage::PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                               const std::vector<std::string>& promptButtons)
    : TitledOLEDPage(title), textLine1(line1), textLine2(line2), buttons(promptButtons) {}

PromptOLEDPage::PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                               const std::vector<std::string>& promptButtons, Callback buttonCallback)
    : TitledOLEDPage(title), textLine1(line1), textLine2(line2), buttons(promptButtons),
      callback(std::move(buttonCallback)) {}

void PromptOLEDPage::displaying() {
    selected = 0;
    display();
}

// The text gives way to the buttons on small displays: with one content line only the buttons are
// drawn, with two the second text line is dropped.
void PromptOLEDPage::display() {
    if (oledForcedOff)
        return;
    clearDisplay();
    int y = displayTitle();
    int pitch = 8;
    if (maxLines == 4) {
        pitch = 9;
    } else if (maxLines >= 5) {
        pitch = 10;
        y += 10;
    }
    if (maxLines != 1) {
        printStringCentered(y, textLine1);
        y += pitch;
        if (maxLines > 2) {
            printStringCentered(y, textLine2);
            y += pitch;
        }
    }
    if (!buttons.empty()) {
        // The buttons share 122 pixels equally, and the enclosing test avoids dividing by zero.
        // Two buttons get 61 each; "OK" in the first starts at 30 + 4 - 6 = 28, centred at six
        // pixels a character.
        int w = 122 / int(buttons.size());
        for (int i = 0; i < int(buttons.size()); i++) {
            int x = i * w + w / 2 + 4 - (int(buttons[i].size()) * 6) / 2;
            if (i == selected)
                fillRect(i * w + 4, y, w, 8, true);
            printString(x, y, buttons[i], i != selected);
        }
    }
    flushDisplay();
}

bool PromptOLEDPage::doAction(const std::string& action) {
    int count = int(buttons.size());
    // Without buttons there is nothing to select, and the modulo below would divide by zero.
    if (count == 0)
        return false;
    if (action == "Down" || action == "Test/Down") {
        selected = (selected + 1) % count;
        display();
    } else if (action == "Up") {
        selected = selected == 0 ? count - 1 : selected - 1;
        display();
    } else if (action == "Enter") {
        // A copy again, as the handler may switch pages and so delete this prompt.
        ItemSelected(std::string(buttons[selected]));
    }
    return false;
}

void PromptOLEDPage::ItemSelected(const std::string& button) {
    if (callback)
        callback(button);
}
