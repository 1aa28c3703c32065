// The commands "Test Start" and "Test Stop".

#include "channeltester/TestingCommands.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include <json/json.h>

#include "channeltester/ChannelTester.h"
#include "common.h"
#include "log.h"

namespace {

// Turns the argument list of a start command into the JSON configuration that
// ChannelTester::SetupTest takes, and reports the outcome as a command result. The first two
// arguments are the interval and the pattern name; the name decides how many more are needed and
// how they are read, with index 2 holding the channel set or the output type. Missing arguments,
// unknown names and malformed numbers are refused before SetupTest is called, so they leave a
// running test as it was. Stopping goes through the same SetupTest with "enabled" set to 0.
std::unique_ptr<Command::Result> Refused(const std::string& why) {
    LogWarn(LOG_COMMAND, "Test Start: %s\n", why.c_str());
    return std::make_unique<Command::ErrorResult>(why);
}

// The whole text as a decimal int, blanks around it allowed.
bool WholeNumber(const std::string& text, int& number) {
    long long value = 0;
    // Compared as long long before the narrowing, so 3000000000 is refused instead of wrapping;
    // `number` keeps its value on failure.
    if (!JsonWholeNumber(Json::Value(text), value) || value < INT_MIN || value > INT_MAX)
        return false;
    number = int(value);
    return true;
}

// "#" and up to six hexadecimal digits, as a colour picker gives it.
bool RGBColor(const std::string& text, int& rgb) {
    if (text.size() < 2 || text.size() > 7 || text[0] != '#' ||
        !std::all_of(text.begin() + 1, text.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    // At most six digits reach this, so the value fits an int. Shorter text counts from the right:
    // "#FF" gives 255, which is blue alone.
    rgb = std::stoi(text.substr(1), nullptr, 16);
    return true;
}

// The colour list of a chase or cycle type, with its sub-mode suffix.
std::pair<const char*, const char*> ChaseColors(const std::string& type) {
    if (type == "R-G-B-All")
        return { "RGBA", "FF000000FF000000FFFFFFFF" };
    if (type == "R-G-B-None")
        return { "RGBN", "FF000000FF000000FF000000" };
    if (type == "R-G-B-All-None")
        return { "RGBAN", "FF000000FF000000FFFFFFFF000000" };
    return { "RGB", "FF000000FF000000FF" };
}

} // namespace

StartTestingCommand::StartTestingCommand() : Command("Test Start") {
    CommandArg interval = Arg("UpdateInterval", "int", "Update Interval (ms)", "", "1000");
    interval.min = 100;
    interval.max = 10000;
    args.push_back(interval);
    args.push_back(Arg("TestPattern", "subcommand", "Test Pattern", "api/nrpd/testing/tests/"));
}

std::unique_ptr<Command::Result> StartTestingCommand::run(const std::vector<std::string>& args) {
    if (args.size() < 2)
        return Refused("needs an update interval and a test pattern");
    const std::string& pattern = args[1];
    Json::Value patternArgs = ChannelTester::TestPatternArgs(pattern);
    if (patternArgs.isNull())
        return Refused("unknown test pattern '" + ShortForLog(pattern) + "'");
    // The reads of args[3] and args[4] below rely on this count: a pattern described with three
    // arguments needs five values, so index 4 is the last.
    size_t needed = 2 + patternArgs.size();
    if (args.size() < needed)
        return Refused("'" + pattern + "' needs " + std::to_string(needed) + " arguments, not " +
                       std::to_string(args.size()));
    // The pattern's own arguments start at index 2.
    auto badNumber = [&](size_t index) {
        // this->args holds the command's own descriptions, while args is the list passed to run;
        // index 3 maps to patternArgs[1].
        std::string argName = index < 2 ? this->args[index].name : patternArgs[int(index - 2)]["name"].asString();
        return Refused("invalid " + argName + " '" + ShortForLog(args[index]) + "': not a whole number");
    };

    Json::Value config;
    config["enabled"] = 1;
    int cycleMS = 0;
    if (!WholeNumber(args[0], cycleMS))
        return badNumber(0);
    config["cycleMS"] = cycleMS;
    config["colorPattern"] = "";
    if (pattern == "RGB Chase" || pattern == "RGB Cycle") {
        std::string mode = pattern == "RGB Chase" ? "RGBChase" : "RGBCycle";
        auto [suffix, colors] = ChaseColors(args[3]);
        config["mode"] = mode;
        config["subMode"] = mode + "-" + suffix;
        config["colorPattern"] = colors;
    } else if (pattern == "Custom Chase" || pattern == "Custom Cycle") {
        std::string mode = pattern == "Custom Chase" ? "RGBChase" : "RGBCycle";
        config["mode"] = mode;
        config["subMode"] = mode + "-RGBCustom";
        // Passed on as typed; ParseColors refuses an empty text or a non-hexadecimal character,
        // which shows up here as a test that did not start.
        config["colorPattern"] = args[3];
    } else if (pattern == "RGB Single Color") {
        int rgb = 0;
        if (!RGBColor(args[3], rgb))
            return Refused("invalid Color '" + ShortForLog(args[3]) + "': not a colour like #RRGGBB");
        config["mode"] = "RGBFill";
        // "#FF8000" splits into 255, 128 and 0.
        config["color1"] = (rgb >> 16) & 0xFF;
        config["color2"] = (rgb >> 8) & 0xFF;
        config["color3"] = rgb & 0xFF;
    } else if (pattern == "Single Channel Chase") {
        int value = 0;
        int size = 0;
        if (!WholeNumber(args[3], value))
            return badNumber(3);
        if (!WholeNumber(args[4], size))
            return badNumber(4);
        config["mode"] = "SingleChase";
        config["chaseValue"] = value;
        config["chaseSize"] = size;
    } else if (pattern == "Single Channel Fill") {
        int value = 0;
        if (!WholeNumber(args[3], value))
            return badNumber(3);
        config["mode"] = "RGBFill";
        // The fill keeps the low 8 bits, so 300 lights the channels at 44.
        config["color1"] = config["color2"] = config["color3"] = value;
    } else {
        int type = 0;
        if (!WholeNumber(args[3], type))
            return badNumber(3);
        config["mode"] = "Outputs";
        config["outputs"] = args[2];
        config["type"] = type;
    }
    // An output test has its output type at index 2; without a "channelSet" key the base clears
    // any set it held and writes no channels itself.
    if (pattern != "Output Specific")
        config["channelSet"] = args[2];
    config["channelSetType"] = "channelRange";

    if (!ChannelTester::INSTANCE.SetupTest(config))
        return Refused("test pattern '" + pattern + "' did not start");
    return std::make_unique<Result>("Started");
}

StopTestingCommand::StopTestingCommand() : Command("Test Stop") {
}

std::unique_ptr<Command::Result> StopTestingCommand::run(const std::vector<std::string>&) {
    Json::Value config;
    config["enabled"] = 0;
    // The result is ignored because 0 is also the answer to a successful stop.
    ChannelTester::INSTANCE.SetupTest(config);
    return std::make_unique<Result>("Stopped");
}
