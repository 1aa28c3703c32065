// The channel tester: the one running test pattern, the configurations that
// start, change and stop it, and its HTTP resource.

#include "channeltester/ChannelTester.h"

#include <chrono>
#include <thread>

#include <json/json.h>

#include "channeloutput/ChannelOutputSetup.h"
#include "channeltester/OutputTester.h"
#include "channeltester/RGBChase.h"
#include "channeltester/RGBCycle.h"
#include "channeltester/RGBFill.h"
#include "channeltester/SingleChase.h"
#include "channeltester/TestingCommands.h"
#include "commands/Commands.h"
#include "common.h"
#include "log.h"

using httpserver::http_response;
using httpserver::string_response;

// Runs at most one test pattern over the output channels and answers HTTP requests about it.
// SetupTest, called with a JSON object or with text, as render_POST does, creates, updates or
// stops the pattern, and OverlayTestData lets it write into a channel buffer. Both take
// m_testLock, as do GetConfig and the destructor, because they share the pattern and its state.
// Stopping takes two steps: the pattern is first told to blank its channels, then deleted after a
// wait. The GET side also describes the patterns and their arguments.
ChannelTester ChannelTester::INSTANCE;

namespace {

// Long enough for the output thread to send at least one frame with zeros
// over the test channels before the pattern goes.
constexpr std::chrono::milliseconds BLANKING_TIME(150);

// Returns null for an unknown mode. SetupTest compares the mode with the pattern's GetName(), so a
// pattern that reports another name than its key here would be rebuilt on each set-up.
std::unique_ptr<TestPatternBase> MakePattern(const std::string& mode) {
    if (mode == "RGBCycle")
        return std::make_unique<TestPatternRGBCycle>();
    if (mode == "SingleChase")
        return std::make_unique<TestPatternSingleChase>();
    if (mode == "RGBChase")
        return std::make_unique<TestPatternRGBChase>();
    if (mode == "RGBFill")
        return std::make_unique<TestPatternRGBFill>();
    if (mode == "Outputs")
        return std::make_unique<OutputTester>();
    return nullptr;
}

std::shared_ptr<http_response> JsonAnswer(const Json::Value& value, int code = 200) {
    return std::make_shared<string_response>(SaveJsonToString(value, "  "), code, "application/json");
}

Json::Value Arg(const char* name, const char* description, const char* type) {
    Json::Value arg;
    arg["name"] = name;
    arg["description"] = description;
    arg["type"] = type;
    arg["optional"] = false;
    return arg;
}

Json::Value Contents(const std::vector<std::string>& values) {
    Json::Value contents(Json::arrayValue);
    for (const std::string& value : values)
        contents.append(value);
    return contents;
}

Json::Value ValueArg(const char* name, const char* description, const char* type, const char* defaultValue,
                     int min, int max) {
    Json::Value arg = Arg(name, description, type);
    arg["default"] = defaultValue;
    arg["min"] = min;
    arg["max"] = max;
    return arg;
}

} // namespace

ChannelTester::ChannelTester() {
    LogExcess(LOG_CHANNELOUT, "ChannelTester::ChannelTester()\n");
}

ChannelTester::~ChannelTester() {
    LogExcess(LOG_CHANNELOUT, "ChannelTester::~ChannelTester()\n");
    std::lock_guard<std::mutex> lock(m_testLock);
    DeletePattern();
}

void ChannelTester::RegisterCommands() {
    CommandManager::INSTANCE.addCommand(new StartTestingCommand());
    CommandManager::INSTANCE.addCommand(new StopTestingCommand());
}

// The caller holds m_testLock; this does not take it, since the same thread must not lock it
// twice.
void ChannelTester::DeletePattern() {
    m_testPattern.reset();
    m_testing = false;
}

// Returns 1 when a pattern is running with the new configuration, otherwise 0, whether stopped or
// rejected. A configuration with unreadable values is turned away before the lock and leaves the
// running pattern as it was; an unknown mode or a failed Init ends it.
int ChannelTester::SetupTest(const Json::Value& config) {
    ConfigEntry entry(config, "Test configuration", "the test", LOG_CHANNELOUT);
    int enabled = entry.Int("enabled");
    // Read just for a start, so a stop needs no mode.
    std::string mode = enabled ? entry.Text("mode") : "";
    if (!entry.valid())
        return 0;

    std::unique_lock<std::mutex> lock(m_testLock);
    // Lets a stop see after its wait whether another set-up came: if the stop was number 5 and the
    // counter reads 6, it leaves the pattern alone.
    uint64_t setup = ++m_setups;
    // Stored before the pattern is accepted; GetConfig shows it just while a pattern exists, so a
    // rejected text does not remain visible.
    m_configText = SaveJsonToString(config, "");
    if (!enabled) {
        if (!m_testPattern)
            return 0;
        m_testPattern->DisableTest();
        // OverlayTestData needs the lock to write the blanked channels, so holding it through the
        // sleep would stall the output and send no zeros.
        lock.unlock();
        std::this_thread::sleep_for(BLANKING_TIME);
        lock.lock();
        // A configuration that came during the wait owns the pattern now: it
        // may have switched it on again or replaced it.
        if (m_setups == setup)
            DeletePattern();
        return 0;
    }

    // The same mode keeps its object and is initialised again below; another mode needs a new one.
    if (m_testPattern && m_testPattern->GetName() != mode)
        DeletePattern();
    if (!m_testPattern) {
        m_testPattern = MakePattern(mode);
        if (!m_testPattern) {
            LogErr(LOG_CHANNELOUT, "Unknown test mode '%s'\n", ShortForLog(mode).c_str());
            return 0;
        }
    }
    // A refused configuration also ends a pattern that was running before.
    if (!m_testPattern->Init(config)) {
        DeletePattern();
        return 0;
    }
    m_testing = true;
    return 1;
}

// Text that does not parse returns 0 before the running pattern is touched.
int ChannelTester::SetupTest(const std::string& configText) {
    LogDebug(LOG_CHANNELOUT, "ChannelTester::SetupTest()\n");
    LogDebug(LOG_CHANNELOUT, "     %s\n", ShortForLog(configText).c_str());
    Json::Value config;
    if (!LoadJsonFromString(configText, config)) {
        LogErr(LOG_CHANNELOUT, "Error parsing Test Pattern config string: '%s'\n", ShortForLog(configText).c_str());
        return 0;
    }
    return SetupTest(config);
}

void ChannelTester::OverlayTestData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "ChannelTester::OverlayTestData()\n");
    // Held for the whole call so that a set-up cannot delete the pattern while it writes.
    std::lock_guard<std::mutex> lock(m_testLock);
    if (m_testPattern)
        m_testPattern->OverlayTestData(channelData);
}

std::string ChannelTester::GetConfig() {
    std::lock_guard<std::mutex> lock(m_testLock);
    return m_testPattern ? m_configText : "{ \"enabled\": 0 }";
}

// These are the names TestPatternArgs understands, not the mode strings of MakePattern: "RGB
// Chase" here has a space, "RGBChase" there has none. The list is static, so the returned
// reference stays valid.
const std::vector<std::string>& ChannelTester::TestPatternNames() {
    static const std::vector<std::string> names = { "RGB Chase",
                                                    "RGB Cycle",
                                                    "Custom Chase",
                                                    "Custom Cycle",
                                                    "RGB Single Color",
                                                    "Single Channel Chase",
                                                    "Single Channel Fill",
                                                    "Output Specific" };
    return names;
}

// Builds the argument list for one pattern name. "Output Specific" returns its own list early; the
// other known names begin with ChannelRange and add what they need. A null value means an unknown
// name, which render_GET turns into a 400.
Json::Value ChannelTester::TestPatternArgs(const std::string& name) {
    static const std::vector<std::string> chaseTypes = { "R-G-B", "R-G-B-All", "R-G-B-None", "R-G-B-All-None" };
    Json::Value args(Json::arrayValue);
    if (name == "Output Specific") {
        Json::Value outputs = Arg("OutputTypes", "Output Types", "string");
        outputs["allowBlanks"] = false;
        std::vector<std::string> types = { "--ALL--" };
        for (const std::string& type : GetOutputTypes())
            types.push_back(type);
        outputs["contents"] = Contents(types);
        outputs["default"] = "--ALL--";
        args.append(outputs);
        args.append(ValueArg("TestType", "Test Type", "range", "1", 1, 2));
        return args;
    }

    Json::Value channels = Arg("ChannelRange", "Channel Range/Model", "datalist");
    channels["allowBlanks"] = false;
    channels["contentListUrl"] = "api/models?simple=true";
    channels["default"] = GetOutputRangesAsString(true, true);
    args.append(channels);
    if (name == "RGB Chase" || name == "RGB Cycle") {
        bool chase = name == "RGB Chase";
        Json::Value type = Arg(chase ? "ChaseType" : "CycleType", chase ? "Chase Type" : "Cycle Type", "string");
        type["contents"] = Contents(chaseTypes);
        args.append(type);
    } else if (name == "Custom Chase" || name == "Custom Cycle") {
        Json::Value pattern = Arg("Pattern", "Pattern", "string");
        pattern["default"] = "FF000000FF000000FF";
        args.append(pattern);
    } else if (name == "RGB Single Color") {
        Json::Value color = Arg("Color", "Color", "color");
        color["default"] = "#FFFFFF";
        args.append(color);
    } else if (name == "Single Channel Chase") {
        args.append(ValueArg("Value", "Value", "range", "255", 0, 255));
        args.append(ValueArg("ChaseSize", "Chase Size", "int", "2", 2, 10));
    } else if (name == "Single Channel Fill") {
        args.append(ValueArg("Value", "Value", "range", "255", 0, 255));
    } else {
        // Drops the ChannelRange argument already built: null, not an array, marks the unknown
        // name.
        return Json::Value();
    }
    return args;
}

std::shared_ptr<http_response> ChannelTester::render_GET(const httpserver::http_request& request) {
    const std::vector<std::string>& pieces = request.get_path_pieces();
    // The number of path pieces alone selects the answer: 2 gives the current configuration, 3 the
    // pattern names, 4 the arguments of the pattern named last.
    switch (pieces.size()) {
    case 2: {
        Json::Value answer;
        answer["config"] = LoadJsonFromString(GetConfig());
        answer["Status"] = "OK";
        answer["respCode"] = 200;
        answer["Message"] = "";
        return JsonAnswer(answer);
    }
    case 3: {
        Json::Value names(Json::arrayValue);
        for (const std::string& name : TestPatternNames())
            names.append(name);
        return JsonAnswer(names);
    }
    case 4: {
        Json::Value args = TestPatternArgs(pieces[3]);
        if (args.isNull())
            return std::make_shared<string_response>("Test Pattern " + pieces[3] + " not found", 400, "text/plain");
        Json::Value answer;
        answer["args"] = args;
        return JsonAnswer(answer);
    }
    default:
        return JsonAnswer(Json::Value());
    }
}

std::shared_ptr<http_response> ChannelTester::render_POST(const httpserver::http_request& request) {
    // A stop blocks this request for the blanking time when a pattern is running.
    int result = SetupTest(request.get_content());
    Json::Value answer;
    answer["Status"] = "OK";
    answer["respCode"] = 200;
    answer["Message"] = result ? "Test Mode Activated" : "Test Mode Deactivated";
    return JsonAnswer(answer);
}
