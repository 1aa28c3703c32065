#pragma once
// The front panel's pages: one page at a time is current, takes the input
// actions and a once-a-second iteration, and draws through the one display
// driver behind the static drawing calls below.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One display family: an OLED drawn in pixels or a character LCD addressed in
// six-by-eight pixel cells. `white` true draws lit (normal), false dark
// (inverse; on the LCD the text shows between "<" and ">").
class DisplayDriver {
public:
    explicit DisplayDriver(int type) : displayType(type) {}
    virtual ~DisplayDriver() = default;
    DisplayDriver(const DisplayDriver&) = delete;
    DisplayDriver& operator=(const DisplayDriver&) = delete;

    // True when the display works; `i2cBus` receives the bus it was found on.
    virtual bool initialize(int& i2cBus) = 0;
    // An empty name selects the built-in font; true when the font was selected.
    virtual bool setFont(const std::string& name) = 0;
    virtual void printString(int x, int y, const std::string& text, bool white) = 0;
    virtual void printStringCentered(int y, const std::string& text, bool white) = 0;
    virtual void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white) = 0;
    virtual void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) = 0;
    // One bit per pixel, rows padded to whole bytes, most significant bit leftmost.
    virtual void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) = 0;
    virtual void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) = 0;
    virtual void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) = 0;
    // Clears the drawing buffer (and wakes a display that was switched off).
    virtual void clearDisplay() = 0;
    // Sends the drawing buffer to the display.
    virtual void flushDisplay() = 0;
    virtual void displayOff() = 0;
    virtual int getWidth() = 0;
    virtual int getHeight() = 0;
    // How often, in milliseconds, a page may redraw at most.
    virtual int getMinimumRefresh() { return 1000; }

protected:
    int displayType;
};

class OLEDPage {
public:
    enum class OLEDType { NONE = 0, SMALL = 1, NORMAL = 2, BANDED = 3, LCD = 4 };

    OLEDPage() = default;
    virtual ~OLEDPage() = default;
    OLEDPage(const OLEDPage&) = delete;
    OLEDPage& operator=(const OLEDPage&) = delete;

    // Called when the page becomes current and when it stops being current.
    virtual void displaying() {}
    virtual void hiding() {}
    // Once a second: true when the page saw activity that keeps the panel
    // awake; it may set `displayOn` to switch the display on.
    virtual bool doIteration(bool& displayOn) { return false; }
    // An input action ("Up", "Down", "Test/Down", "Enter", "Back", ...).
    virtual bool doAction(const std::string& action) = 0;

    // Pages made on the fly are deleted when another page becomes current.
    bool autoDelete = false;

    // Creates the driver for the display type; non-zero when a display works.
    static int InitializeDisplay(int displayType);
    // Puts a ready driver in place of the current one (drivers made outside
    // InitializeDisplay, such as a test's).
    static void SetDisplayDriver(std::unique_ptr<DisplayDriver> driver);
    static void SetOLEDType(OLEDType type) { oledType = type; }
    static OLEDType GetOLEDType() { return oledType; }
    static int GetI2CBus() { return DISPLAY_I2CBUS; }
    static OLEDPage* GetCurrentPage() { return currentPage; }
    static void SetCurrentPage(OLEDPage* page);

    // Drawing through the driver; nothing without one. The two text calls
    // also draw nothing while the bus is lent out; the rest leave that check
    // to the page's display.
    static void printString(int x, int y, const std::string& text, bool white = true);
    static void printStringCentered(int y, const std::string& text, bool white = true);
    static void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                             bool white = true);
    static void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white = true);
    static void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white = true);
    static void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white = true);
    static void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white = true);
    static void clearDisplay();
    static void flushDisplay();
    static void displayOff();
    static int GetLEDDisplayWidth();
    static int GetLEDDisplayHeight();
    static int getMinimumRefresh();

    // The display is mounted upside down.
    static bool oledFlipped;
    // The I2C bus is lent to the daemon: pages draw nothing.
    static bool oledForcedOff;
    // Inputs exist for "Up", "Down", "Back" and "Enter".
    static bool has4DirectionControls;

protected:
    // Selects a driver font; false without a driver or when it refuses.
    static bool setFont(const std::string& name);

    static OLEDPage* currentPage;
    static std::unique_ptr<DisplayDriver> displayDriver;
    static int DISPLAY_I2CBUS;
    static OLEDType oledType;
};

// A page with a title line above its content.
class TitledOLEDPage : public OLEDPage {
public:
    explicit TitledOLEDPage(const std::string& title);

    // Draws the title; the y of the first content line.
    virtual int displayTitle();

protected:
    // Where content text starts and how far apart its lines are.
    int contentX() const;
    int linePitch() const;

    std::string title;
    // Content lines below the title.
    int maxLines;
};

// Lines of text that scroll under a title.
class ListOLEDPage : public TitledOLEDPage {
public:
    ListOLEDPage(const std::string& title, const std::vector<std::string>& lines, OLEDPage* parent);

    void displaying() override;
    bool doAction(const std::string& action) override;
    virtual void displayScrollArrows(int y);
    virtual void display();

protected:
    // Draws line `index` at `y`.
    virtual void displayLine(int index, int y);

    std::vector<std::string> lines;
    // Index of the first line shown.
    int offset = 0;
    OLEDPage* parent;
};

// A list whose highlighted item "Enter" selects.
class MenuOLEDPage : public ListOLEDPage {
public:
    using Callback = std::function<void(const std::string&)>;

    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent);
    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, Callback callback,
                 OLEDPage* parent);

    void displaying() override;
    bool doAction(const std::string& action) override;
    virtual void itemSelected(const std::string& item);

protected:
    // The selected item shows dark on a lit bar.
    void displayLine(int index, int y) override;

    int selected = 0;
    Callback callback;
};

// Two lines of text and a row of buttons.
class PromptOLEDPage : public TitledOLEDPage {
public:
    using Callback = std::function<void(const std::string&)>;

    PromptOLEDPage(const std::string& title, const std::string& textLine1, const std::string& textLine2,
                   const std::vector<std::string>& buttons);
    PromptOLEDPage(const std::string& title, const std::string& textLine1, const std::string& textLine2,
                   const std::vector<std::string>& buttons, Callback callback);

    void displaying() override;
    bool doAction(const std::string& action) override;
    virtual void ItemSelected(const std::string& button);
    virtual void display();

protected:
    std::string textLine1;
    std::string textLine2;
    std::vector<std::string> buttons;
    int selected = 0;
    Callback callback;
};
