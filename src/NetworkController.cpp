// Identification of lighting controllers and players from their web pages:
// marker texts first, then the device's own status page.

#include "NetworkController.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <regex>

#include "MultiSync.h"
#include "RegExCache.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Only logged.
constexpr const char* NRP_URL = "https://tarvel.org/nrp";
constexpr const char* TARVEL_URL = "https://tarvel.org";
constexpr const char* SANDEVICES_URL = "https://sandevices.com";
constexpr const char* ESPIXELSTICK_URL = "https://forkineye.com/espixelstick";
constexpr const char* HOLIDAYCORO_URL = "https://holidaycoro.com";
constexpr const char* DIYLEDEXPRESS_URL = "https://diyledexpress.com";
constexpr const char* WLED_URL = "https://kno.wled.ge";

// The leading decimal digits of `text` (0 when there are none), held to an
// unsigned int so a run of digits from a stranger cannot overflow.
unsigned int leadingNumber(const std::string& text) {
    unsigned long long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // The value is at most UINT_MAX before each step, so multiplying it by ten fits in 64
        // bits. "12b" gives 12, and "99999999999" is held at 4294967295.
        number = std::min<unsigned long long>(number * 10 + (c - '0'), UINT_MAX);
    }
    return (unsigned int)number;
}

// The number that follows the first `separator`, 0 when there is none.
unsigned int numberAfter(const std::string& text, char separator) {
    size_t at = text.find(separator);
    // A separator at the very end is fine: substr then returns an empty text, which reads as 0.
    // "4.10" with '.' gives 10.
    return at == std::string::npos ? 0 : leadingNumber(text.substr(at + 1));
}

// Searches the whole page with a pooled expression; `captured` (when given)
// receives the first group. The library's matcher recurses once per repeated
// character, so every repetition in these patterns is bounded (ten digits
// hold any real model or version number): a page with an endless run of
// digits must not overflow the stack.
bool searchPage(const std::string& page, const char* pattern, std::string* captured = nullptr) {
    RegExCache expression(pattern);
    std::smatch match;
    // The match refers to the characters of `page`, so the group is copied out as a string below.
    // When nothing matches, `captured` keeps its old value, which lets callers try a second
    // pattern.
    if (!std::regex_search(page, match, *expression.regex))
        return false;
    if (captured)
        *captured = match[1].str();
    return true;
}

// A device's status page; one that is not valid JSON reads as empty.
Json::Value parseStatus(const std::string& answer) {
    Json::Value root;
    ParseJsonQuietly(answer, root);
    return root;
}

// Members of what a device sent, read without trusting its types: a missing
// member, or one of a kind that cannot stand for the wanted value, reads as
// empty, 0 or false.
const Json::Value* member(const Json::Value& object, const char* key) {
    // Calling find on anything but an object or null is an error in JsonCpp, hence the type test.
    // The result points into `object` and is valid only as long as that document lives.
    return object.isObject() ? object.find(key, key + strlen(key)) : nullptr;
}
std::string memberText(const Json::Value& object, const char* key) {
    const Json::Value* value = member(object, key);
    // Arrays and objects are turned away here because asString would throw on them. A number is
    // accepted as text, so 7 reads as "7".
    if (!value || !(value->isString() || value->isNumeric() || value->isBool()))
        return "";
    return value->asString();
}
unsigned int memberNumber(const Json::Value& object, const char* key) {
    const Json::Value* value = member(object, key);
    long long number = 0;
    if (!value || !JsonWholeNumber(*value, number))
        return 0;
    // Clamped before the cast, which would otherwise turn -1 into 4294967295; it reads as 0
    // instead.
    return (unsigned int)std::clamp<long long>(number, 0, UINT_MAX);
}
bool memberTruth(const Json::Value& object, const char* key) {
    const Json::Value* value = member(object, key);
    if (!value)
        return false;
    // Text needs its own rule, as JsonCpp does not convert strings to booleans. Only the exact
    // word "true" counts; "1" or "True" reads as false.
    if (value->isString())
        return value->asString() == "true";
    return value->isConvertibleTo(Json::booleanValue) && value->asBool();
}

} // namespace

// The hostname starts out as the address, so a controller whose detector finds no name still has
// something to show.
NetworkController::NetworkController(const std::string& address) : ip(address), hostname(address) {
}

std::unique_ptr<NetworkController> NetworkController::DetectControllerViaHTML(const std::string& address,
                                                                              const std::string& page) {
    // One object passes through all the detectors. What a detector wrote before giving up stays in
    // it for the next one, so a new detector has to set every field it depends on. If none
    // succeeds, the object is discarded.
    auto controller = std::make_unique<NetworkController>(address);
    using Detector = bool (NetworkController::*)(const std::string&, const std::string&);
    // Tried in this order, and the first to return true wins. Most look for a marker in the page
    // already fetched before they ask the device anything, so a page that fits none costs no
    // further requests.
    static const Detector detectors[] = {
        &NetworkController::DetectNRP,
        &NetworkController::DetectTarvelController,
        &NetworkController::DetectSanDevicesController,
        &NetworkController::DetectESPixelStickController,
        &NetworkController::DetectAlphaPixController,
        &NetworkController::DetectHinksPixController,
        &NetworkController::DetectDIYLEDExpressController,
        &NetworkController::DetectWLEDController,
    };
    for (Detector detect : detectors) {
        // unique_ptr has no ->* operator, so the member pointer is called through the raw pointer.
        if ((controller.get()->*detect)(address, page))
            return controller;
    }
    return nullptr;
}

void NetworkController::SetVersionNumbers() {
    if (firmwareVersion.empty())
        return;
    // "4.10" gives major 4 and minor 10. Without a dot the minor version keeps its earlier value,
    // and a version that starts with a letter has major 0.
    majorVersion = leadingNumber(firmwareVersion);
    if (contains(firmwareVersion, "."))
        minorVersion = numberAfter(firmwareVersion, '.');
}

bool NetworkController::DetectNRP(const std::string& address, const std::string& page) {
    if (page.empty() || !contains(page, "Tarvel Player - NRP"))
        return false;
    std::string answer;
    // Nothing in the object has changed up to here, so a failed request leaves it clean for the
    // next detector.
    if (!urlProbe("http://" + address + "/nrpjson.php?command=getSysInfo&simple", answer))
        return false;
    Json::Value info = parseStatus(answer);

    hostname = memberText(info, "HostName");
    vendor = "NRP";
    vendorURL = NRP_URL;
    // Ranges and UUID are replaced only when the answer has them; a missing member would otherwise
    // overwrite them with an empty text.
    if (member(info, "channelRanges"))
        ranges = memberText(info, "channelRanges");
    if (member(info, "uuid"))
        uuid = memberText(info, "uuid");
    firmwareVersion = memberText(info, "Version");
    typeStr = memberText(info, "Variant");

    typeId = MultiSync::ModelStringToType(typeStr);
    // The general type means no particular board was recognised, so a variant such as "Pi 4" is
    // looked up once more as "Raspberry Pi 4". The longer text is kept only if that lookup finds a
    // board.
    if (typeId == kSysTypeNRP) {
        // Older systems report the board without the maker's name.
        std::string prefixed = "Raspberry " + typeStr;
        typeId = MultiSync::ModelStringToType(prefixed);
        if (typeId != kSysTypeNRP)
            typeStr = prefixed;
    }

    // A master is stored as a player (2) with multisync switched on. A mode not listed here leaves
    // systemMode unchanged.
    std::string mode = memberText(info, "Mode");
    if (mode == "bridge") {
        systemMode = 1;
    } else if (mode == "player") {
        systemMode = 2;
    } else if (mode == "remote") {
        systemMode = 8;
    } else if (mode == "master") {
        systemMode = 2;
        multisync = true;
    }
    // Comes after the mode, so that an explicit multisync member overrides what "master" implied.
    if (member(info, "multisync"))
        multisync = memberTruth(info, "multisync");

    // The system reports these as numbers of their own, so the version text is not parsed for
    // them.
    majorVersion = memberNumber(info, "majorVersion");
    minorVersion = memberNumber(info, "minorVersion");
    return true;
}

bool NetworkController::DetectTarvelController(const std::string& address, const std::string& page) {
    LogExcess(LOG_SYNC, "Checking if %s is a Tarvel controller\n", address.c_str());
    // Any one of the three file names is enough to go on, but it only makes the device a
    // candidate; the product number in status.xml decides.
    if (!searchPage(page, "\"css/tarvel\\.css\"|\"js/tarvel_v1\\.js\"|\"js/cntrlr_[0-9]{1,10}\\.js\""))
        return false;

    LogExcess(LOG_SYNC, "%s is potentially a Tarvel controller, checking further\n", address.c_str());
    vendor = "Tarvel";
    vendorURL = TARVEL_URL;
    std::string status;
    if (!urlProbe("http://" + address + "/status.xml", status) || !contains(status, "<p>"))
        return false;

    unsigned int product = leadingNumber(getSimpleXMLTag(status, "p"));
    // Product 128 covers several boards, told apart by the np tag: "16" gives type 136, "48" gives
    // 137, anything else stays 128.
    if (product == 128) {
        std::string variant = getSimpleXMLTag(status, "np");
        typeId = variant == "16" ? 136 : variant == "48" ? 137 : 128;
    } else if (product < 128) {
        // Lower product numbers are moved up by 128, so product 3 becomes type 131 and the
        // largest, 127, becomes 255.
        typeId = (int)product + 128;
    } else {
        // Type codes are one byte; no product of the family lies beyond.
        LogExcess(LOG_SYNC, "%s reports an unknown product number %u\n", address.c_str(), product);
        return false;
    }
    typeStr = MultiSync::GetTypeString((systemType)typeId);
    firmwareVersion = getSimpleXMLTag(status, "fv");
    systemMode = 1;

    // These are products 1 to 4. Name and version are taken from the page passed in, replacing the
    // version just read from the status.
    if (typeId >= 129 && typeId <= 132) {
        // The older controllers name themselves only in their front page's table.
        hostname = getSimpleHTMLTTag(page, "Name:</td>", "\">", "</td>");
        firmwareVersion = getSimpleHTMLTTag(page, "SW Version:</td>", "\">", "</td>");
        // The version cell may repeat the name: with hostname "Porch", "Porch - 2.0" loses the
        // name, then the space around the rest, then "- ", leaving "2.0". The trim has to come
        // before replaceStart, which looks for the dash at the very start.
        if (!hostname.empty() && startsWith(firmwareVersion, hostname)) {
            firmwareVersion.erase(0, hostname.size());
            TrimWhiteSpace(firmwareVersion);
            replaceStart(firmwareVersion, "- ", "");
        }
    } else if (typeId == 136 || typeId == 137) {
        hostname = getSimpleXMLTag(status, "n");
        // For these two types the major version is the number after the first space, so "Build 12"
        // would give 12; the minor version is not set.
        if (contains(firmwareVersion, " "))
            majorVersion = numberAfter(firmwareVersion, ' ');
    } else {
        hostname = getSimpleXMLTag(status, "n");
        SetVersionNumbers();
    }
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectSanDevicesController(const std::string& address, const std::string& page) {
    LogExcess(LOG_SYNC, "Checking if %s is a SanDevices controller\n", address.c_str());
    std::string model;
    // The group takes in the letter, so typeStr becomes the whole model, such as "E682".
    if (!searchPage(page, "Controller Model (E[0-9]{1,10})", &model))
        return false;

    LogExcess(LOG_SYNC, "%s is potentially a SanDevices controller, checking further\n", address.c_str());
    vendor = "SanDevices";
    vendorURL = SANDEVICES_URL;
    typeId = kSysTypeSanDevices;
    typeStr = model;
    systemMode = 1;
    std::string version;
    // Two page layouts are tried, the first with an extra empty table cell. A page with neither is
    // not accepted, even though its model matched.
    if (!searchPage(page, "Firmware Version:</th></td><td></td><td>([0-9]{1,10}.[0-9]{1,10})</td>", &version) &&
        !searchPage(page, "Firmware Version:</th></td><td>([0-9]{1,10}.[0-9]{1,10})</td>", &version))
        return false;
    firmwareVersion = version;
    // Reads firmwareVersion, so it must follow the assignment above.
    SetVersionNumbers();
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectESPixelStickController(const std::string& address, const std::string& page) {
    LogExcess(LOG_SYNC, "Checking if %s is running ESPixelStick firmware\n", address.c_str());
    if (!contains(page, "\"esps.js\""))
        return false;

    LogExcess(LOG_SYNC, "%s is potentially an ESPixelStick, checking further\n", address.c_str());
    vendor = "ESPixelStick";
    vendorURL = ESPIXELSTICK_URL;
    typeId = kSysTypeESPixelStickESP8266;
    typeStr = "ESPixelStick";
    systemMode = 1;
    std::string answer;
    if (!urlProbe(address + "/conf", answer))
        return false;
    Json::Value configuration = parseStatus(answer);
    // Points into `configuration`, which therefore has to stay alive until the hostname is copied.
    const Json::Value* network = member(configuration, "network");
    if (network && member(*network, "hostname"))
        hostname = memberText(*network, "hostname");
    // The hostname began as the address, so a configuration without the member keeps that. It is
    // empty here only if the device sent an empty name or a value that cannot be read as text.
    if (hostname.empty())
        return false;
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectAlphaPixController(const std::string& address, const std::string& page) {
    LogExcess(LOG_SYNC, "Checking if %s is a AlphaPix controller\n", address.c_str());
    std::string model;
    // The first pattern names the product; the second is for pages that give just the port count,
    // where "16 Port Ethernet to SPI Controller" yields the model "16".
    if (!searchPage(page, "AlphaPix (\\d{1,10}|Flex|Evolution)", &model) &&
        !searchPage(page, "(\\d{1,10}) Port Ethernet to SPI Controller", &model))
        return false;

    LogExcess(LOG_SYNC, "%s is potentially a AlphaPix controller, checking further\n", address.c_str());
    vendor = "HolidayCoro";
    vendorURL = HOLIDAYCORO_URL;
    typeId = kSysTypeAlphaPix;
    typeStr = model;
    systemMode = 1;
    std::string version;
    // The two spaces after the colon are part of the text to match, so they must not be tidied
    // into one.
    if (!searchPage(page, "Currently Installed Firmware Version:  ([0-9]{1,10}.[0-9]{1,10})", &version))
        return false;
    firmwareVersion = version;
    SetVersionNumbers();
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectHinksPixController(const std::string& address, const std::string& page) {
    LogExcess(LOG_SYNC, "Checking if %s is a HinksPix controller\n", address.c_str());
    // This marker alone decides. No request is made and no version is read, so the hostname stays
    // the address.
    if (!contains(page, "HinksPix Config"))
        return false;

    LogExcess(LOG_SYNC, "%s is potentially a HinksPix controller, checking further\n", address.c_str());
    vendor = "HolidayCoro";
    vendorURL = HOLIDAYCORO_URL;
    typeId = kSysTypeHinksPix;
    typeStr = "HinksPix";
    systemMode = 1;
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectDIYLEDExpressController(const std::string& address, const std::string& page) {
    LogExcess(LOG_SYNC, "Checking if %s is a DIYLEDExpress controller\n", address.c_str());
    if (!searchPage(page, "DIYLEDExpress E1.31 Bridge Configuration Page"))
        return false;

    LogExcess(LOG_SYNC, "%s is potentially a DIYLEDExpress controller, checking further\n", address.c_str());
    vendor = "DIYLEDExpress";
    vendorURL = DIYLEDEXPRESS_URL;
    typeId = kSysTypeDIYLEDExpress;
    typeStr = "E1.31 Bridge";
    systemMode = 1;
    std::string version;
    // The version is in the same page, so no request is needed; without it the device is not
    // accepted.
    if (!searchPage(page, "Firmware Rev: ([0-9]{1,10}.[0-9]{1,10})", &version))
        return false;
    firmwareVersion = version;
    SetVersionNumbers();
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectWLEDController(const std::string& address, const std::string& page) {
    if (page.empty() || !contains(page, "WLED UI"))
        return false;
    std::string answer;
    // The page only shows that this may be WLED; version and architecture come from this JSON
    // answer, and without it the detector gives up before changing any field.
    if (!urlProbe("http://" + address + "/json/info", answer))
        return false;
    Json::Value info = parseStatus(answer);
    vendor = "WLED";
    vendorURL = WLED_URL;
    firmwareVersion = memberText(info, "ver");
    typeStr = memberText(info, "arch");
    typeId = kSysTypeWLED;
    systemMode = 1;

    // Only major.minor.patch names a minor version; "0.13" is read as 0.0.
    size_t firstDot = firmwareVersion.find('.');
    if (firstDot != std::string::npos) {
        majorVersion = leadingNumber(firmwareVersion);
        // Looks for a second dot: "0.14.1" has one and gives major 0, minor 14.
        if (firmwareVersion.find('.', firstDot + 1) != std::string::npos)
            minorVersion = numberAfter(firmwareVersion, '.');
    }
    return true;
}

// Writes the collected fields at debug level and changes nothing. The detectors that use it call
// it last, once their fields are set.
void NetworkController::DumpControllerInfo() {
    // One log line a field: the log keeps every message on a line of its own.
    LogDebug(LOG_SYNC, "Network Controller Info:\n");
    LogDebug(LOG_SYNC, "IP              : %s\n", ip.c_str());
    LogDebug(LOG_SYNC, "UUID            : %s\n", uuid.c_str());
    LogDebug(LOG_SYNC, "Hostname        : %s\n", hostname.c_str());
    LogDebug(LOG_SYNC, "Vendor          : %s\n", vendor.c_str());
    LogDebug(LOG_SYNC, "Vendor URL      : %s\n", vendorURL.c_str());
    LogDebug(LOG_SYNC, "TypeID          : %d\n", typeId);
    LogDebug(LOG_SYNC, "TypeStr         : %s\n", typeStr.c_str());
    LogDebug(LOG_SYNC, "Channel Ranges  : %s\n", ranges.c_str());
    LogDebug(LOG_SYNC, "Firmware Version: %s\n", firmwareVersion.c_str());
    LogDebug(LOG_SYNC, "Firmware MajorV : %u\n", majorVersion);
    LogDebug(LOG_SYNC, "Firmware MinorV : %u\n", minorVersion);
    LogDebug(LOG_SYNC, "System Mode     : %s\n", getNRPmodeStr(systemMode).c_str());
}
