// The channel-output base class: configuration common to every output (its
// type and the "gpios" pins it drives), and the do-nothing defaults.

#include "channeloutput/ChannelOutput.h"

#include <typeinfo>

#include <json/json.h>

#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "util/GPIOUtils.h"

// The count becomes signed here, so an unsigned -1 arrives as -1, which Init turns into 0.
ChannelOutput::ChannelOutput(unsigned int startChannel, unsigned int channelCount)
    : m_startChannel(startChannel), m_channelCount(static_cast<int>(channelCount)) {
}

ChannelOutput::~ChannelOutput() {
    LogDebug(LOG_CHANNELOUT, "ChannelOutput::~ChannelOutput()\n");
}

// The run-time class's name in the compiler's own spelling, not the configured "type" kept in
// m_outputType.
std::string ChannelOutput::GetOutputType() const {
    return typeid(*this).name();
}

// A configuration value that may hold any JSON type, as text; objects and
// arrays as compact JSON.
static std::string textOf(const Json::Value& value) {
    // asString throws on objects and arrays, hence the test. A missing member reads as null and
    // gives an empty string.
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : SaveJsonToString(value, "");
}

// One element of "base" "gpios": {"pin", "mode", "direction", "value"}.
// Mistakes are logged and leave the pin alone; they never fail the output.
static void configureGpio(const Json::Value& gpio) {
    // An element without a mode is passed over silently.
    if (!gpio.isObject() || !gpio.isMember("mode"))
        return;
    std::string pinName = textOf(gpio["pin"]);
    std::string mode = textOf(gpio["mode"]);
    const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
    // Any other mode goes straight to configPin; "direction" and "value" count only for the three
    // gpio modes.
    if (mode != "gpio" && mode != "gpio_pu" && mode != "gpio_pd") {
        pin.configPin(mode, true);
        return;
    }
    std::string direction = textOf(gpio["direction"]);
    if (direction != "out" && direction != "in") {
        LogErr(LOG_CHANNELOUT, "Invalid pin direction of '%s' on GPIO pin %s\n", direction.c_str(), pinName.c_str());
        return;
    }
    pin.configPin(mode, direction == "out");
    if (!gpio.isMember("value"))
        return;
    const Json::Value& value = gpio["value"];
    // Tested first because asInt throws on what it cannot convert. Booleans pass as 0 or 1, while
    // text such as "1" is rejected and logged.
    if (!value.isConvertibleTo(Json::intValue)) {
        LogErr(LOG_CHANNELOUT, "Invalid pin value of '%s' on GPIO pin %s\n", textOf(value).c_str(), pinName.c_str());
        return;
    }
    int level = value.asInt();
    if (level == 0 || level == 1)
        pin.setValue(level == 1);
    else
        LogErr(LOG_CHANNELOUT, "Invalid pin value of '%d' on GPIO pin %s\n", level, pinName.c_str());
}

int ChannelOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "ChannelOutput::Init(JSON)\n");
    // Reading through a const reference matters: on a const value a missing member yields null,
    // whereas the non-const operator would insert it into the configuration.
    const Json::Value& settings = config;
    if (settings.isObject()) {
        m_outputType = textOf(settings["type"]);
        const Json::Value& base = settings["base"];
        if (base.isObject() && base["gpios"].isArray()) {
            for (const Json::Value& gpio : base["gpios"])
                configureGpio(gpio);
        }
    }
    if (m_channelCount == -1)
        m_channelCount = 0;
    // A virtual call, so a derived class's override runs here; the fields it prints must be set
    // before this Init is reached.
    DumpConfig();
    return 1;
}

int ChannelOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "ChannelOutput::Close()\n");
    return 1;
}

void ChannelOutput::PrepData(unsigned char* channelData) {
}

void ChannelOutput::StartingOutput() {
}

void ChannelOutput::StoppingOutput() {
}

void ChannelOutput::OverlayTestData(unsigned char* channelData, int cycleNum, int testType) {
}

bool ChannelOutput::SupportsTesting() const {
    return false;
}

// m_startChannel is zero-based, so it is printed one higher.
void ChannelOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "ChannelOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Output Type      : %s\n", m_outputType.c_str());
    LogDebug(LOG_CHANNELOUT, "    Start Channel    : %u\n", m_startChannel + 1);
    LogDebug(LOG_CHANNELOUT, "    Channel Count    : %u\n", static_cast<unsigned int>(m_channelCount));
}

std::string ChannelOutput::ConvertToCSV(const Json::Value& config) {
    return ChannelOutputJSON2CSV(config);
}

// Four fixed columns (enabled, type, start, count) come first, then every member again as
// name=value, in the sorted order of getMemberNames. {"type":"X","startChannel":5} gives
// "0,X,5,1,startChannel=5;type=X". Without a "type" the result is empty.
std::string ChannelOutputJSON2CSV(const Json::Value& config) {
    if (!config.isObject() || !config.isMember("type"))
        return "";
    auto memberOr = [&config](const char* name, const char* absent) {
        return config.isMember(name) ? textOf(config[name]) : std::string(absent);
    };
    std::string csv = memberOr("enabled", "0") + "," + textOf(config["type"]) + "," + memberOr("startChannel", "1") +
                      "," + memberOr("channelCount", "1");
    // A comma sets the member list off from the fixed columns; after the first member the
    // separator becomes a semicolon, so the list stays one column.
    const char* separator = ",";
    for (const std::string& name : config.getMemberNames()) {
        csv += separator + name + "=" + textOf(config[name]);
        separator = ";";
    }
    return csv;
}
