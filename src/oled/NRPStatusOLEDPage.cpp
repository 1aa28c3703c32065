/*
 * Shows the daemon's state on the panel and turns button actions into page changes and channel
 * tests. A doIteration pass refreshes the network list when due, fetches the status as JSON,
 * decides whether a dark display should wake, and has draw lay out a network part and a status
 * part. The line builders also record state: getLinesPage0 sets modeName, which the wake check
 * compares, and hasSensors, which decides what Enter does. networks and signalStrengths are
 * parallel lists that must be filled together. The cape picture is read once at construction and
 * shown while no status can be fetched.
 */
#include "oled/NRPStatusOLEDPage.h"

#include <ifaddrs.h>
#include <jsoncpp/json/json.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common.h"
#include "log.h"
#include "oled/NRPMainMenu.h"
#include "settings.h"
#include "util/SafeFiles.h"

// cycleTest steps through these in order and doAction takes index 0 to mean that no test runs, so
// "Off" must stay first. Each name must also be one runTest knows, or nothing is sent.
static const std::vector<std::string> TESTS = { "Off", "R-G-B Cycle", "R-G-B-W-N Cycle", "R-G-B Chase",
                                                "R-G-B-W-N Chase" };

// Status lines are cut to the 21 characters of a 128-pixel row.
static const size_t LINE_LENGTH = 21;

// Larger than any panel, and within the drivers' 16-bit sizes.
static const int MAX_IMAGE_SIDE = 1024;

// The cast matters: toupper is undefined for negative char values other than EOF. getLinesPage0
// relies on the result when it compares with "Bridge".
static std::string firstUpper(std::string text) {
    if (!text.empty())
        text[0] = char(toupper(static_cast<unsigned char>(text[0])));
    return text;
}

NRPStatusOLEDPage::NRPStatusOLEDPage() {
    // Only a handle for the wireless ioctl calls; no data goes through it. If it cannot be opened,
    // getSignalStrength reports 0 and the rest of the page still works.
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    readImage();
    mainMenu = std::make_unique<NRPMainMenu>(this);
}

// currentPage may point at this page or at the menu it owns, and both are about to go, so the
// pointer is cleared first.
NRPStatusOLEDPage::~NRPStatusOLEDPage() {
    if (currentPage == this || currentPage == mainMenu.get())
        currentPage = nullptr;
    if (sock >= 0)
        close(sock);
}

// Passing a lit display makes doIteration draw at once, even when the status cannot be fetched.
// The flag's final value is dropped.
void NRPStatusOLEDPage::displaying() {
    showSensors = 0;
    bool on = true;
    doIteration(on);
}

// Returns true when something happened that deserves a lit display: a network change, no network,
// or a changed status. displayOn goes in as the present state and may come back switched on.
bool NRPStatusOLEDPage::doIteration(bool& displayOn) {
    iteration++;
    if (oledType == OLEDType::NONE || oledForcedOff)
        return false;
    bool active = false;
    // fillInNetworks puts the host line first, so a size of 1 means that no address was found. In
    // that case the search is repeated on every pass instead of every 30th.
    if (iteration % 30 == 0 || networks.size() <= 1) {
        size_t known = networks.size();
        fillInNetworks();
        // Without a network the panel stays lit, so the problem shows.
        if (networks.size() <= 1 || networks.size() != known) {
            displayOn = true;
            active = true;
        }
    }
    Json::Value status;
    bool fetched = getCurrentStatus(status);
    if (!fetched && !displayOn)
        return active;
    // A lit display is redrawn without comparing. The exception is an empty lastLines, which
    // always counts as a change because getLinesPage0 yields at least the mode line; this sets the
    // first basis for later comparisons.
    if (fetched && (!displayOn || lastLines.empty())) {
        displayOn = checkIfStatusChanged(status);
        if (!displayOn)
            return active;
        active = true;
    }
    draw(fetched, status);
    return active;
}

void NRPStatusOLEDPage::draw(bool statusFetched, const Json::Value& status) {
    clearDisplay();
    // Flipped, the status comes first and the networks move to y 48, which leaves them two 8-pixel
    // rows on a 64-pixel panel.
    if (oledType == OLEDType::BANDED && oledFlipped) {
        outputBottomPart(0, statusFetched, status);
        outputTopPart(48);
    } else {
        int y = outputTopPart(0);
        if (oledType != OLEDType::BANDED && oledType != OLEDType::LCD) {
            drawLine(0, int16_t(y), 127, int16_t(y));
            y += GetLEDDisplayHeight() > 65 ? 3 : 1;
        }
        outputBottomPart(y, statusFetched, status);
    }
    flushDisplay();
}

bool NRPStatusOLEDPage::getCurrentStatus(Json::Value& status) {
    std::string body;
    return pageRequest(std::string(DAEMON_URL) + "/nrpd/status", requestTimeoutMs, body) &&
           ParseJsonQuietly(body, status) && status.isObject();
}

// Compares the status with the lines kept at the last change. Empty values are kept as empty
// lines, so each value has a fixed index: 0 mode, 1 sequence, 2 song, 3 and 4 the times, 5
// playlist.
bool NRPStatusOLEDPage::checkIfStatusChanged(const Json::Value& status) {
    // Copied first because getLinesPage0 overwrites modeName.
    std::string previousMode = modeName;
    std::vector<std::string> lines;
    getLinesPage0(lines, status, true);
    bool changed = modeName != previousMode;
    // Elapsed and remaining times (the 4th and 5th lines) change every
    // second; they alone do not wake the display.
    for (size_t index : { 0, 1, 2, 5 }) {
        bool had = index < lastLines.size();
        bool has = index < lines.size();
        // The order protects the indexing: the texts are compared only once both lists are known
        // to have this line. Going from playing to idle leaves one line, so index 1 already
        // differs in presence.
        changed = changed || had != has || (has && lines[index] != lastLines[index]);
    }
    if (changed)
        lastLines = lines;
    return changed;
}

// Returns the y below the space it used, where the caller continues. The single message line still
// reserves 16 pixels on tall panels, as much as two network rows.
int NRPStatusOLEDPage::outputTopPart(int y) {
    int height = GetLEDDisplayHeight();
    if (networks.size() <= 1) {
        printString(0, y, iteration <= 39 ? "NRP Booting..." : "No Network");
        return height > 63 ? y + 16 : y + 8;
    }
    int count = int(networks.size());
    int rows = height > 63 ? 2 : 1;
    if (height > 65 && count <= 5)
        rows = count;
    rows = std::min(rows, count);
    // When not all entries fit, the window moves on by one every three passes and wraps. With 4
    // entries, 2 rows and iteration 9, first is 3, so entries 3 and 0 are shown.
    int first = rows >= count ? 0 : (iteration / 3) % count;
    for (int row = 0; row < rows; row++) {
        outputNetwork((first + row) % count, y);
        y += height > 65 ? 10 : 8;
    }
    return y;
}

void NRPStatusOLEDPage::outputNetwork(int index, int y) {
    printString(0, y, networks[index]);
    // Signal bars: the stronger the link, the more rows, each a little longer.
    static const struct {
        int above;
        int row;
        int x;
    } BARS[] = { { 5, 7, 127 }, { 20, 6, 127 }, { 35, 5, 126 }, { 50, 4, 126 },
                 { 65, 3, 125 }, { 80, 2, 125 }, { 95, 1, 124 } };
    // A strength of 40 passes the limits 5, 20 and 35 and gets three bars. The host line and wired
    // interfaces have 0 and get none.
    int strength = signalStrengths[index];
    for (const auto& bar : BARS) {
        if (strength > bar.above)
            drawLine(int16_t(bar.x), int16_t(y + bar.row), 128, int16_t(y + bar.row));
    }
}

int NRPStatusOLEDPage::outputBottomPart(int y, bool statusFetched, const Json::Value& status) {
    int height = GetLEDDisplayHeight();
    if (!statusFetched) {
        // The first 59 passes count as start-up. The dots run from 0 to 7 extra and start over;
        // pass 13 adds 5.
        if (iteration > 59)
            printString(0, y, "NRPD is not running..");
        else
            printString(10, y, "Booting." + std::string(size_t(iteration % 8), '.'));
        y += 8;
        // imageWidth is 0 unless readImage accepted the whole picture, so it also guards the use
        // of imageBits.
        if (imageWidth > 0 && oledType != OLEDType::LCD) {
            int top = (oledType == OLEDType::BANDED ? y : y - 1) + (height > 65 ? 4 : 0);
            drawBitmap(0, int16_t(top), imageBits.data(), int16_t(imageWidth), int16_t(imageHeight));
        }
        return y;
    }
    std::vector<std::string> lines;
    bool keepEmpty = height > 63;
    // The builders return the most rows to show, not the number of lines they added, hence the
    // minimum with the list's size below.
    int wanted = showSensors ? getLinesPage1(lines, status, keepEmpty) : getLinesPage0(lines, status, keepEmpty);
    int count = std::min(wanted, int(lines.size()));
    if (height <= 63) {
        // Two rows at most: more lines take turns.
        int first = count > (height - y) / 8 ? iteration % count : 0;
        if (count > 0)
            printString(0, y, lines[first].substr(0, LINE_LENGTH));
        if (count > 1)
            printString(0, y + 8, lines[(first + 1) % count].substr(0, LINE_LENGTH));
        return y + 8;
    }
    for (int index = 0; index < count; index++) {
        printString(0, y, lines[index].substr(0, LINE_LENGTH));
        y += height > 65 ? 10 : 8;
    }
    return y;
}

// Besides filling lines, this updates modeName and hasSensors on every call. keepEmpty holds a
// place for missing values; without it they are left out, which saves rows on short panels.
int NRPStatusOLEDPage::getLinesPage0(std::vector<std::string>& lines, const Json::Value& status, bool keepEmpty) {
    modeName = firstUpper(answerText(status, "mode_name"));
    std::string statusName = answerText(status, "status_name");
    bool bridge = modeName == "Bridge";
    lines.push_back((bridge ? modeName : modeName + ": " + statusName).substr(0, LINE_LENGTH));
    // An idle or testing player has only the mode line. Bridge mode lists its values whatever the
    // status name says.
    if (bridge || (statusName != "idle" && statusName != "testing")) {
        auto add = [&](const std::string& prefix, const std::string& value) {
            if (!value.empty())
                lines.push_back(prefix + value);
            else if (keepEmpty)
                lines.push_back("");
        };
        add("", answerText(status, "current_sequence"));
        add("", answerText(status, "current_song"));
        add("Elapsed: ", answerText(status, "time_elapsed"));
        add("Remaining: ", answerText(status, "time_remaining"));
        add("PL: ", answerText(answerMember(status, "current_playlist"), "playlist"));
    }
    const Json::Value& sensors = answerMember(status, "sensors");
    hasSensors = sensors.isArray() && !sensors.empty();
    // With all places kept, bridge mode's limit of 5 drops the playlist line.
    return bridge ? 5 : 6;
}

// Falls back to the status lines when the sensors have disappeared, so a set showSensors never
// leaves the page blank.
int NRPStatusOLEDPage::getLinesPage1(std::vector<std::string>& lines, const Json::Value& status, bool keepEmpty) {
    const Json::Value& sensors = answerMember(status, "sensors");
    if (!sensors.isArray() || sensors.empty())
        return getLinesPage0(lines, status, keepEmpty);
    for (const Json::Value& sensor : sensors) {
        std::string label = answerText(sensor, "label");
        std::string formatted = answerText(sensor, "formatted");
        if (answerText(sensor, "valueType") == "Temperature") {
            const Json::Value& value = answerMember(sensor, "value");
            char fahrenheit[32];
            // A value of 21.5 gives 70.7F. The isNumeric check is needed because asDouble throws
            // on text that is not a number; such a value counts as 0 and shows 32.0F.
            snprintf(fahrenheit, sizeof(fahrenheit), "%.1f", (value.isNumeric() ? value.asDouble() : 0.0) * 1.8 + 32);
            lines.push_back(label + formatted + "C (" + fahrenheit + "F)");
        } else {
            lines.push_back(label + " " + formatted);
        }
    }
    return 6;
}

void NRPStatusOLEDPage::fillInNetworks() {
    networks.clear();
    signalStrengths.clear();
    char host[64] = "";
    // One byte less than the buffer is offered, so the zero at the end survives a name that is
    // cut.
    gethostname(host, sizeof(host) - 1);
    networks.push_back(std::string("Host: ") + host);
    signalStrengths.push_back(0);
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return;
    // Characters are 6 pixels wide, so 128 pixels hold 21. "wlan0:" with a 15-character address
    // just fits; with a longer interface name only the address is shown.
    size_t columns = size_t(GetLEDDisplayWidth() / 6);
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // getifaddrs may list interfaces without an address, so the null check must come before
        // the family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || startsWith(entry->ifa_name, "usb"))
            continue;
        char address[16] = "";
        GetInterfaceAddress(entry->ifa_name, address, nullptr, nullptr);
        if (strcmp(address, "127.0.0.1") == 0)
            continue;
        std::string line = std::string(entry->ifa_name) + ":" + address;
        networks.push_back(line.size() > columns ? address : line);
        signalStrengths.push_back(getSignalStrength(entry->ifa_name));
    }
    freeifaddrs(interfaces);
}

// Link quality in percent of the driver's own maximum, or 0 when the interface is not wireless or
// cannot be asked. A quality of 49 with a maximum of 70 gives 70.
int NRPStatusOLEDPage::getSignalStrength(const std::string& interfaceName) {
    // IFNAMSIZ counts the closing zero. A shorter name copied into the zeroed request therefore
    // stays terminated.
    if (sock < 0 || interfaceName.size() >= IFNAMSIZ)
        return 0;
    union {
        iw_range range;
        char bytes[1136];
    } range{};
    iwreq request{};
    memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
    request.u.data.pointer = &range;
    request.u.data.length = sizeof(range);
    // The maximum is the divisor below, so a driver reporting 0 must be turned away here.
    if (ioctl(sock, SIOCGIWRANGE, &request) < 0 || range.range.max_qual.qual == 0)
        return 0;
    int maximum = range.range.max_qual.qual;
    iw_statistics statistics{};
    request.u.data.pointer = &statistics;
    request.u.data.length = sizeof(statistics);
    // Clears the driver's "updated" marks.
    request.u.data.flags = 1;
    if (ioctl(sock, SIOCGIWSTATS, &request) < 0)
        return 0;
    return statistics.qual.qual * 100 / maximum;
}

// A picture side from the third word of a "#define name_width 128" line; 0
// when it is no number from 1 to MAX_IMAGE_SIDE.
static int imageSide(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    for (int index = 0; index < 3; index++)
        words >> word;
    // Checked before the conversion because stoi throws on text without digits and on numbers too
    // large for int; four digits can do neither.
    if (word.empty() || word.size() > 4 || word.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    int side = std::stoi(word);
    return side <= MAX_IMAGE_SIDE ? side : 0;
}

// "0x1f" or "1f": one to eight hexadecimal digits.
static bool hexValue(const std::string& token, unsigned long& value) {
    // Eight digits fit an unsigned long of 32 bits, so stoul cannot throw after these checks.
    // value is left untouched on failure.
    std::string digits = startsWith(token, "0x") || startsWith(token, "0X") ? token.substr(2) : token;
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = std::stoul(digits, nullptr, 16);
    return true;
}

// Parses into local variables and fills the members only when everything fits. Any failure leaves
// the width at 0, which means no picture.
void NRPStatusOLEDPage::readImage() {
    imageWidth = 0;
    imageHeight = 0;
    imageBits.clear();
    std::string path = getNRPMediaDir("/tmp/cape-image.xbm");
    std::string text;
    if (!readBeneath(getNRPMediaDir(), "tmp/cape-image.xbm", text)) {
        // Having no picture is an ordinary case and is not logged.
        if (errno != ENOENT)
            LogWarn(LOG_GENERAL, "Unable to read the cape picture %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bits;
    std::string problem;
    bool inData = false;
    bool ended = false;
    for (std::string line : split(text, '\n')) {
        TrimWhiteSpace(line);
        if (!inData) {
            size_t brace = line.find('{');
            if (contains(line, "_width"))
                width = imageSide(line);
            else if (contains(line, "_height"))
                height = imageSide(line);
            else if (brace != std::string::npos)
                inData = true;
            if (!inData)
                continue;
            // Values may follow the brace on the same line, so only the part up to the brace is
            // removed.
            line.erase(0, brace + 1);
        }
        for (std::string token : split(line, ',')) {
            TrimWhiteSpace(token);
            if (token.empty())
                continue;
            if (contains(token, "}")) {
                ended = true;
                break;
            }
            // For example 0x01, ink in the leftmost pixel only, inverts to 0xFE and reverses to
            // 0x7F: that pixel is dark and the other seven are lit.
            unsigned long value = 0;
            if (!hexValue(token, value)) {
                problem = "'" + ShortForLog(token, 20) + "' is no hexadecimal number";
                break;
            }
            // XBM stores the leftmost pixel in the lowest bit and ink as 1;
            // the panel draws lit pixels from the highest bit.
            bits.push_back(ReverseBitsInByte(uint8_t(~value & 255)));
        }
        // The breaks above leave only the loop over one line's values; this one ends the reading.
        if (ended || !problem.empty())
            break;
    }
    // Each row is padded to whole bytes: 10x4 pixels need 2 bytes a row, 8 in all. Surplus bytes
    // are accepted, but too few would make drawBitmap read past the end.
    size_t needed = size_t((width + 7) / 8) * size_t(height);
    if (problem.empty() && (width == 0 || height == 0))
        problem = "no width and height from 1 to " + std::to_string(MAX_IMAGE_SIDE);
    if (problem.empty() && bits.size() < needed)
        problem = std::to_string(bits.size()) + " bytes for " + std::to_string(width) + "x" + std::to_string(height) +
                  " pixels";
    if (!problem.empty()) {
        LogWarn(LOG_GENERAL, "Ignoring the cape picture %s: %s\n", path.c_str(), problem.c_str());
        return;
    }
    imageWidth = width;
    imageHeight = height;
    imageBits = std::move(bits);
}

// Up and Down act only while a test runs. testSpeed is a cycle time in milliseconds, so a larger
// number is slower.
bool NRPStatusOLEDPage::doAction(const std::string& action) {
    if (action == "Test" || action == "Test/Down") {
        testSpeed = 500;
        cycleTest();
        showSensors = 0;
    } else if (action == "Up" && testIndex != 0) {
        // Slower and slower, but never past what the number can hold.
        if (testSpeed <= INT_MAX / 2)
            testSpeed *= 2;
        runTest(TESTS[testIndex]);
    } else if (action == "Down" && testIndex != 0) {
        // Halving stops at 100: from 500 the steps are 250, 125, 100, and then it stays.
        testSpeed = testSpeed > 199 ? testSpeed / 2 : 100;
        runTest(TESTS[testIndex]);
    } else if (action == "Enter" && !oledForcedOff) {
        // With sensors the first press shows them, the next the menu.
        if (hasSensors && !showSensors) {
            showSensors = 1;
        } else {
            // Cleared so that the status lines, not the sensors, show when the menu returns here.
            showSensors = 0;
            SetCurrentPage(mainMenu.get());
        }
    }
    return false;
}

void NRPStatusOLEDPage::cycleTest() {
    // After the last test the index wraps to 0, so one more press sends "Off" and ends the
    // testing.
    testIndex = (testIndex + 1) % int(TESTS.size());
    runTest(TESTS[testIndex]);
}

// Builds the test mode request for a name and posts it to the web server. A name found in neither
// table and other than "Off" sends nothing.
void NRPStatusOLEDPage::runTest(const std::string& name) {
    static const struct {
        const char* name;
        const char* subMode;
        const char* colorPattern;
    } PATTERNS[] = {
        { "R-G-B Chase", "RGBChase-RGB", "FF000000FF000000FF" },
        { "R-G-B-W Chase", "RGBChase-RGBA", "FF000000FF000000FFFFFFFF" },
        { "R-G-B-W-N Chase", "RGBChase-RGBAN", "FF000000FF000000FFFFFFFF000000" },
        { "R-G-B Cycle", "RGBCycle-RGB", "FF000000FF000000FF" },
        { "R-G-B-W Cycle", "RGBCycle-RGBA", "FF000000FF000000FFFFFFFF" },
        { "R-G-B-W-N Cycle", "RGBCycle-RGBAN", "FF000000FF000000FFFFFFFF000000" },
    };
    static const struct {
        const char* name;
        int red;
        int green;
        int blue;
    } FILLS[] = { { "White", 255, 255, 255 }, { "Red", 255, 0, 0 }, { "Green", 0, 255, 0 }, { "Blue", 0, 0, 255 } };

    printf("Test: %s    Speed: %d\n", name.c_str(), testSpeed);
    Json::Value request;
    request["cycleMS"] = testSpeed;
    // Every test starts as enabled; the "Off" case below overwrites this with 0.
    request["enabled"] = 1;
    request["channelSet"] = "1-1048576";
    request["channelSetType"] = "channelRange";
    bool known = false;
    for (const auto& pattern : PATTERNS) {
        if (name == pattern.name) {
            std::string subMode = pattern.subMode;
            // The mode is the part of the sub-mode before the dash: "RGBChase-RGBAN" gives
            // "RGBChase". A new table entry must keep that form.
            request["mode"] = subMode.substr(0, subMode.find('-'));
            request["subMode"] = subMode;
            request["colorPattern"] = pattern.colorPattern;
            known = true;
        }
    }
    for (const auto& fill : FILLS) {
        if (name == fill.name) {
            request["mode"] = "RGBFill";
            request["color1"] = fill.red;
            request["color2"] = fill.green;
            request["color3"] = fill.blue;
            known = true;
        }
    }
    if (name == "Off") {
        request["mode"] = "SingleChase";
        request["chaseSize"] = 3;
        request["chaseValue"] = 255;
        request["enabled"] = 0;
        known = true;
    }
    if (!known) {
        printf("Unknown test  %s\n", name.c_str());
        return;
    }
    std::string body = SaveJsonToString(request, "");
    std::string answer;
    pageRequest(std::string(WEB_SERVER_URL) + "/api/testmode", requestTimeoutMs, answer, &body);
}
