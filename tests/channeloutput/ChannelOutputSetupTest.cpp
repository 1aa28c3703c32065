// Tests of the channel-output set-up: outputs loaded by type from the media
// directory's configuration files (run from a temporary installation root,
// with the test plug-in libraries beside nrpcore), refused entries, the
// channel ranges, the per-frame fan-out and shutdown.

#include "channeloutput/ChannelOutputSetup.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Plugins.h"
#include "Sequence.h"
#include "Warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "support/ProbeEvents.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Holds the five output files and the processor file, so clearing them gives a test an empty
// configuration. A file name used by a new test belongs here too, or it would leak into the next
// one.
const char* const ALL_CONFIG_FILES[] = { "co-universes.json",   "co-other.json",        "co-pixelStrings.json",
                                         "co-bbbStrings.json",  "channeloutputs.json", "outputprocessors.json" };

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Starts each test without configuration files, warnings or probe events and undoes its changes
// afterwards. The outputs, settings, warnings and plug-ins are global to the process, so whatever
// is left behind would reach the next test.
class ChannelOutputSetupTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        fs::create_directories(getNRPMediaDir("/config"));
        // Files are removed here as well as in TearDown, so leftovers of a run that was cut off
        // cannot add outputs.
        removeConfigFiles();
        clearWarnings();
        // One test changes this setting, and 0 asks for no channel. Without the reset its channel
        // would turn up in the ranges of later tests.
        SetSetting("PresetControlChannel", 0);
        savedLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
        // Taking the events also empties the record, so later comparisons see only what happened
        // since.
        TakeProbeEvents();
    }
    void TearDown() override {
        // The outputs are closed and deleted before the plug-in manager is cleaned up, because
        // their code belongs to the libraries it loaded.
        CloseChannelOutputs();
        PluginManager::INSTANCE.Cleanup();
        LOG_CHANNELOUT.level = savedLevel;
        removeConfigFiles();
        clearWarnings();
        LoggedTest::TearDown();
    }

    static void removeConfigFiles() {
        for (const char* file : ALL_CONFIG_FILES)
            fs::remove(configPath(file));
    }
    static void clearWarnings() {
        for (const auto& warning : WarningHolder::GetWarnings())
            WarningHolder::RemoveWarning(warning);
    }
    static std::string configPath(const std::string& file) { return getNRPMediaDir("/config/") + file; }
    // The stream is a temporary, so the text is flushed and the file closed by the end of the
    // statement, before any set-up reads it. Opening it truncates, so a second call replaces the
    // file.
    static void writeConfig(const std::string& file, const std::string& text) {
        std::ofstream(configPath(file)) << text;
    }
    // A configuration file holding the given outputs.
    static void writeOutputs(const std::string& file, const std::string& outputs) {
        writeConfig(file, R"({"channelOutputs": [)" + outputs + "]}");
    }
    // A probe output's configuration: 1-based start, count, and extra members.
    static std::string probe(const std::string& name, int start, int count, const std::string& extra = "") {
        return R"({"type": "TestProbe", "enabled": 1, "name": ")" + name + R"(", "startChannel": )" +
               std::to_string(start) + R"(, "channelCount": )" + std::to_string(count) + extra + "}";
    }

    // Compares whole messages, so a line with anything added does not count. loggedStart is the
    // looser check for lines whose end does not matter.
    bool logged(const std::string& message) const {
        auto messages = LogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    bool loggedStart(const std::string& start) const {
        auto messages = LogMessages();
        // A match at position 0 is needed; the text further inside a message does not count.
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(start) == 0; });
    }
    static bool warned(const std::string& warning) {
        auto warnings = WarningHolder::GetWarnings();
        return std::find(warnings.begin(), warnings.end(), warning) != warnings.end();
    }

    int savedLevel = LOG_LEVEL_INFO;
};

TEST_F(ChannelOutputSetupTest, WithoutConfigurationTheRangesAreTheFirstEightChannels) {
    EXPECT_EQ(InitializeChannelOutputs(), 1);
    EXPECT_TRUE(channelOutputs.empty());
    // Each pair is a start and a count, so { 0, 8 } means channels 0 to 7. The default block is
    // the same in the precise and the widened form.
    EXPECT_EQ(GetOutputRanges(true), (Ranges{ { 0, 8 } }));
    EXPECT_EQ(GetOutputRanges(false), (Ranges{ { 0, 8 } }));
    // The first argument picks the precise ranges and the second numbers channels from 1: "1-8"
    // and "0-7" are the same block.
    EXPECT_EQ(GetOutputRangesAsString(false, true), "1-8");
    EXPECT_EQ(GetOutputRangesAsString(true, false), "0-7");
    EXPECT_TRUE(logged("0 Channel Outputs configured"));
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

TEST_F(ChannelOutputSetupTest, EveryConfigurationFileIsReadInOrderAndDisabledEntriesSkipped) {
    // Listed in the reverse of the order in which they are read. The starts grow along this list,
    // so the creation events below must count down from 40 to 0.
    const char* files[] = { "channeloutputs.json", "co-bbbStrings.json", "co-pixelStrings.json", "co-other.json",
                            "co-universes.json" };
    int start = 1;
    for (const char* file : files) {
        // Each file also carries a disabled entry, so skipping has to work in all five and must
        // not stop the rest of a file.
        writeOutputs(file, probe(file, start, 4) + "," +
                               R"({"type": "TestProbe", "enabled": 0, "name": "off", "startChannel": 1,
                                   "channelCount": 1})");
        start += 10;
    }
    InitializeChannelOutputs();

    ASSERT_EQ(channelOutputs.size(), 5u);
    EXPECT_EQ(channelOutputs[0].startChannel, 40);  // co-universes.json
    EXPECT_EQ(channelOutputs[0].channelCount, 4);
    // Each output is created and initialised before the next is created, and the 1-based starts
    // 41, 31, 21, 11 and 1 arrive zero-based.
    EXPECT_EQ(TakeProbeEvents(), "create 40 4\ninit co-universes.json 1\n"
                             "create 30 4\ninit co-other.json 1\n"
                             "create 20 4\ninit co-pixelStrings.json 1\n"
                             "create 10 4\ninit co-bbbStrings.json 1\n"
                             "create 0 4\ninit channeloutputs.json 1\n");
    auto messages = LogMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Skipping Disabled Channel Output: TestProbe"), 5);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Configured TestProbe Channel Output"), 5);
    EXPECT_TRUE(logged("TestProbe:  Determined range needed 40 - 43"));
    EXPECT_TRUE(logged("5 Channel Outputs configured"));
    // The gaps of six channels between the blocks are read along, which makes a single range.
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-44");
    // Widening gives 0-7, 8-15, 16-23, 24-39 and 40-47. Each starts where the one before ends, so
    // they join into 48 channels.
    EXPECT_EQ(GetOutputRangesAsString(false, true), "1-48");  // widened blocks that meet join
}

// The JSON pairs are first and last channel, both included, while the expected Ranges hold start
// and count: [10, 30] becomes { 10, 21 }.
struct RangeCase {
    const char* ranges;
    Ranges precise;
    Ranges widened;
};

TEST_F(ChannelOutputSetupTest, RangesArePreciseWithSmallGapsFilledOrWidenedToEightChannels) {
    // Widening moves a start down and an end up to a multiple of eight: 0-99 becomes 0-103, a
    // count of 104, and 10-30 becomes 8-31, a count of 24.
    const RangeCase cases[] = {
        // A gap of 900 channels is read along; the widened ranges stay apart.
        { "[[0, 99], [1000, 1099]]", { { 0, 1100 } }, { { 0, 104 }, { 1000, 104 } } },
        // A gap of 1,100 channels is not.
        { "[[0, 99], [1200, 1299]]", { { 0, 100 }, { 1200, 100 } }, { { 0, 104 }, { 1200, 104 } } },
        // Widened ranges join only where they meet.
        { "[[0, 7], [8, 15], [17, 17]]", { { 0, 18 } }, { { 0, 24 } } },
        { "[[10, 20], [12, 15], [10, 30]]", { { 10, 21 } }, { { 8, 24 } } },
        // Blocks outside the buffer are left out; an empty block is nothing.
        { "[[8388600, 8388700], [-4, 2], [40, 39]]", { { 0, 8 } }, { { 0, 8 } } },
        { "[[8388600, 8388607]]", { { 8388600, 8 } }, { { 8388600, 8 } } },
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.ranges);
        // The probe's own block of one channel gives way to the listed ranges; the last case shows
        // it, as channel 0 is not in its result.
        writeOutputs("channeloutputs.json", probe("ranged", 1, 1, std::string(R"(, "ranges": )") + c.ranges));
        // Setting up again replaces the outputs of the case before. If they stayed, their ranges
        // would be mixed into this result.
        InitializeChannelOutputs();
        EXPECT_EQ(GetOutputRanges(true), c.precise);
        EXPECT_EQ(GetOutputRanges(false), c.widened);
    }
    EXPECT_TRUE(logged("Ignoring channel range 8388600 - 8388700 of TestProbe: it lies outside the 8388608-channel "
                       "buffer"));
    EXPECT_TRUE(logged("Ignoring channel range -4 - 2 of TestProbe: it lies outside the 8388608-channel buffer"));
}

TEST_F(ChannelOutputSetupTest, PresetControlChannelIsReadUnlessAnOutputCoversIt) {
    // The setting counts from 1, so 5 is channel 4. It takes the place of the default block in the
    // precise ranges, and widening it gives 0-7 again.
    SetSetting("PresetControlChannel", 5);
    InitializeChannelOutputs();
    EXPECT_EQ(GetOutputRanges(true), (Ranges{ { 4, 1 } }));
    EXPECT_EQ(GetOutputRanges(false), (Ranges{ { 0, 8 } }));

    // Channels 0 to 9 already include channel 4, so nothing is added for the setting.
    writeOutputs("co-other.json", probe("covering", 1, 10));
    InitializeChannelOutputs();
    EXPECT_EQ(GetOutputRanges(true), (Ranges{ { 0, 10 } }));

    // One past the last channel: zero-based it is 8388608, while the buffer ends at 8388607. The
    // channel is ignored and the output's range stays.
    SetSetting("PresetControlChannel", 8388609);
    InitializeChannelOutputs();
    EXPECT_EQ(GetOutputRanges(true), (Ranges{ { 0, 10 } }));
    EXPECT_TRUE(loggedStart("Ignoring channel range 8388608 - 8388608 of PresetControlChannel"));
}

TEST_F(ChannelOutputSetupTest, LegacyTypeNamesLoadTheLibraryOfTheirCurrentType) {
    // The type is kept as JSON member text, so a case can bring a second member such as "subType"
    // along.
    struct Case {
        const char* type;
        const char* served;
        // The library is built: the output is made, and refuses an entry
        // without a device with this line; null when it is not built.
        const char* refusal;
    };
    // This refusal comes from the output itself, so seeing it proves that the library was found,
    // loaded and asked to initialise.
    const char* const NO_DEVICE = "Invalid Config.  Unknown device or type.";
    const Case cases[] = {
        { R"("type": "DMX-Open")", "USBDMX", NO_DEVICE },
        { R"("type": "DMX-Pro")", "USBDMX", NO_DEVICE },
        { R"("type": "Pixelnet-Lynx")", "USBPixelnet", NO_DEVICE },
        { R"("type": "Pixelnet-Open")", "USBPixelnet", NO_DEVICE },
        { R"("type": "VirtualMatrix")", "FBMatrix", "Empty Pixel Overlay Model name" },
        // "universes" loads the UDP output, which exists: test_e131_output.py
        // sets it up under that name in a network namespace of its own.
        // Panel cards load "matrix-" and their subType; this one is never built.
        { R"("type": "LEDPanelMatrix", "subType": "NoSuchPanelCard")", "NoSuchPanelCard", nullptr },
    };
    for (const auto& [type, served, refusal] : cases) {
        SCOPED_TRACE(type);
        writeOutputs("co-other.json", std::string("{") + type + R"(, "enabled": 1, "startChannel": 1,
                                                                   "channelCount": 3})");
        InitializeChannelOutputs();
        std::string library = std::string("libnrp-co-") + (startsWith(type, R"("type": "LED)") ? "matrix-" : "") +
                              served + ".so";
        // One comparison covers both directions: the load failure must be logged when there is no
        // refusal text and must be absent when there is.
        EXPECT_EQ(LogText().find("Failed to load plugin: " + library + "     Error: ") != std::string::npos, !refusal)
            << LogText();
        if (refusal) {
            EXPECT_TRUE(logged(refusal)) << LogText();
            // The wording separates the stages: "initialize" means the output existed and refused,
            // "create" means it could not be made.
            EXPECT_TRUE(warned(std::string("Could not initialize output type ") + served + ". Check logs for details."));
        } else {
            EXPECT_TRUE(logged(std::string("ERROR Opening ") + served + " Channel Output")) << LogText();
            EXPECT_TRUE(warned(std::string("Could not create output type ") + served + ". Check logs for details."));
        }
        // Neither a refused output nor one that could not be made may stay in the list, where it
        // would be sent frames.
        EXPECT_TRUE(channelOutputs.empty());
    }
}

TEST_F(ChannelOutputSetupTest, RefusedEntriesAreReportedAndTheRestKeepsWorking) {
    // The unreadable file must cost only its own outputs; those of channeloutputs.json are still
    // loaded.
    writeConfig("co-other.json", R"({"channelOutputs": [ {"type": "TestProbe", )");  // cut short
    // The good entries stand first, near the end and last, so a refusal that stopped the loop
    // would show. "past-end" would need channel 8388609, while "last" ends exactly on channel
    // 8388608 and is accepted.
    writeOutputs("channeloutputs.json",
                 probe("first", 1, 4) + "," +
                     probe("at-zero", 0, 4) + "," + probe("past-end", 8388608, 2) + "," +
                     probe("negative", 1, -5) + "," + probe("huge", 1, 9000000) + "," +
                     R"({"type": "TestProbe", "enabled": 1, "startChannel": 1e12, "channelCount": 1},)" +
                     R"({"type": "../../tmp/evil", "enabled": 1, "startChannel": 1, "channelCount": 1},)" +
                     R"({"type": "Test Probe", "enabled": 1, "startChannel": 1, "channelCount": 1},)" +
                     R"({"type": "LEDPanelMatrix", "subType": "/tmp/x", "enabled": 1, "startChannel": 1,
                         "channelCount": 1},)" +
                     R"({"type": "", "enabled": 1, "startChannel": 1, "channelCount": 1},)" +
                     R"({"type": "TestProbe", "enabled": "yes", "startChannel": 1, "channelCount": 1},)" +
                     R"(42,)" +
                     R"({"type": "TestNoEntry", "enabled": 1, "startChannel": 1, "channelCount": 1},)" +
                     R"({"type": "TestNullPlugin", "enabled": 1, "startChannel": 1, "channelCount": 1},)" +
                     R"({"type": "TestNoOutputs", "enabled": 1, "startChannel": 1, "channelCount": 1},)" +
                     probe("failing", 1, 4, R"(, "initResult": 0)") + "," +
                     // -1 leaves the output to work out its own channels.
                     probe("own-channels", 9, -1) + "," + probe("last", 8388605, 4));
    InitializeChannelOutputs();

    // Only "first", "own-channels" and "last" remain.
    ASSERT_EQ(channelOutputs.size(), 3u);
    // Entries with bad channels cause no event, since they are refused before an output is
    // created. "failing" is created, and so has to be closed and deleted once its init returns 0.
    EXPECT_EQ(TakeProbeEvents(), "create 0 4\ninit first 1\n"
                             "create 0 4\ninit failing 0\nclose failing\ndelete failing\n"
                             "create 8 -1\ninit own-channels 1\n"
                             "create 8388604 4\ninit last 1\n");
    // "own-channels" adds no range here, and the gap between the other two is far too wide to be
    // read along.
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-4,8388605-8388608");

    std::string path = configPath("co-other.json");
    EXPECT_TRUE(warned("Could not parse " + path + ". Some outputs may not work."));
    EXPECT_TRUE(logged("Error parsing " + path));
    const char* const lines[] = {
        "Refusing TestProbe Channel Output: start channel 0 and channel count 4 do not lie inside the 8388608-channel "
        "buffer",
        "Refusing TestProbe Channel Output: start channel 8388608 and channel count 2 do not lie inside the "
        "8388608-channel buffer",
        "Refusing TestProbe Channel Output: start channel 1 and channel count -5 do not lie inside the 8388608-channel "
        "buffer",
        "Refusing TestProbe Channel Output: start channel 1 and channel count 9000000 do not lie inside the "
        "8388608-channel buffer",
        "Refusing Channel Output type '../../tmp/evil': only letters, digits, '_' and '-' are allowed",
        "Refusing Channel Output type 'Test Probe': only letters, digits, '_' and '-' are allowed",
        "Refusing Channel Output type '/tmp/x': only letters, digits, '_' and '-' are allowed",
        "Refusing Channel Output type '': only letters, digits, '_' and '-' are allowed",
        "ERROR Opening TestNoEntry Channel Output",
        "ERROR Opening TestNullPlugin Channel Output",
        "ERROR Opening TestNoOutputs Channel Output",
    };
    for (const char* line : lines)
        EXPECT_TRUE(logged(line)) << line << "\n" << LogText();
    // Values of the wrong type or beyond an int skip their entry, naming file and key.
    std::string outputs = configPath("channeloutputs.json");
    // Entries are numbered from 1, refused ones included: the start of 1e12 is the sixth, the
    // "yes" the eleventh and the bare 42 the twelfth.
    for (const std::string& line :
         { outputs + ": channel output 6 \"startChannel\" is 1000000000000.0, outside -2147483648 to 2147483647; "
                     "skipping it",
           outputs + ": channel output 11 \"enabled\" is \"yes\", not a whole number; skipping it",
           outputs + ": channel output 12 is 42, not a JSON object; skipping it" })
        EXPECT_TRUE(logged(line)) << line << "\n" << LogText();
    EXPECT_TRUE(warned("Could not parse a channel output of " + outputs + ". Check logs for details."));
    EXPECT_TRUE(warned("Could not create output type TestProbe. Its channels lie outside the channel buffer."));
    EXPECT_TRUE(warned("Could not create output type TestNoOutputs. Check logs for details."));
    EXPECT_TRUE(warned("Could not initialize output type TestProbe. Check logs for details."));
}

TEST_F(ChannelOutputSetupTest, FramesReachEveryOutputAfterTheProcessorsAndShutdownClosesLastFirst) {
    // A and B declare themselves testable and C does not, which the test-data calls further down
    // depend on.
    writeOutputs("co-other.json", probe("A", 1, 4, R"(, "testing": true)") + "," +
                                      probe("B", 11, 2, R"(, "testing": true)") + "," + probe("C", 21, 1));
    writeConfig("outputprocessors.json", R"({"outputProcessors": [
        {"type": "Set Value", "active": 1, "start": 1, "count": 1, "value": 127}]})");
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 3u);
    // The processor's channel counts as needed too, and its start of 1 is channel 0.
    EXPECT_TRUE(logged("OutputProcessor:  Determined range needed 0 - 0"));
    // Drops the set-up events, so that the next comparison holds the frame calls alone.
    TakeProbeEvents();

    std::vector<char> buffer(NRPD_MAX_CHANNELS + 8);
    // The values sit where the outputs read: indexes 0-3 for A, 10 and 11 for B, and 20 for C.
    const char frame[] = { 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 9, 8, 0, 0, 0, 0, 0, 0, 0, 0, 5 };
    std::copy(std::begin(frame), std::end(frame), buffer.begin());
    PrepareChannelData(buffer.data());
    SendChannelData(buffer.data());
    StartingOutput();
    StoppingOutput();
    // Channel 0 was 1 in the frame but already reads 7f, which is 127, when A is prepared, so the
    // processor ran first. Every output is prepared before the first one sends.
    EXPECT_EQ(TakeProbeEvents(), "prep A 7f020304\nprep B 0908\nprep C 05\n"
                             "send A 7f020304\nsend B 0908\nsend C 05\n"
                             "starting A\nstarting B\nstarting C\nstopping A\nstopping B\nstopping C\n");

    EXPECT_EQ(GetOutputTypes(), (std::set<std::string>{ "A", "B" }));
    // C is named but not testable, so only B is called. The empty set in the next call stands for
    // all testable outputs. The two numbers are handed through unchanged.
    OverlayOutputTestData({ "B", "C" }, reinterpret_cast<unsigned char*>(buffer.data()), 3, 2);
    OverlayOutputTestData({}, reinterpret_cast<unsigned char*>(buffer.data()), 1, 1);
    EXPECT_EQ(TakeProbeEvents(), "test B 3 2\ntest A 1 1\ntest B 1 1\n");

    CloseChannelOutputs();
    // All outputs are closed, last first, before the first is deleted, so none is destroyed while
    // another is still closing.
    EXPECT_EQ(TakeProbeEvents(), "close C\nclose B\nclose A\ndelete C\ndelete B\ndelete A\n");
    EXPECT_TRUE(channelOutputs.empty());
}

TEST_F(ChannelOutputSetupTest, FramesAnOutputAsksForDuringSetUpWaitUntilEveryOutputIsReady) {
    // The global sequence has to exist before set-up, because output A asks for frames from its
    // init and the output thread then starts.
    sequence = new Sequence();
    writeOutputs("co-other.json", probe("A", 1, 4, R"(, "startsFrames": true)") + "," + probe("B", 11, 2));
    InitializeChannelOutputs();
    // A fatal assertion, so the sequence is not deleted if the thread could not be stopped.
    // Stopping it first also means that no further events arrive while they are read.
    ASSERT_EQ(StopChannelOutputThread(), 0);
    delete sequence;
    sequence = nullptr;

    // The thread starts once both are set up, and each hears that it starts.
    std::istringstream events(TakeProbeEvents());
    std::vector<std::string> order;
    for (std::string line; std::getline(events, line);) {
        // How many frames the thread sends before it is stopped depends on timing, so only the
        // init and starting lines are compared.
        if (line.rfind("init ", 0) == 0 || line.rfind("starting ", 0) == 0)
            order.push_back(line);
    }
    EXPECT_EQ(order, (std::vector<std::string>{ "init A 1", "init B 1", "starting A", "starting B" }));
}

// A function-table output that records its calls.
std::vector<std::string> tableCalls;

// The entries are matched by position, so their order must follow the members of
// ChannelOutputFunctions. Only close, send, start and stop leave a trace in tableCalls.
const ChannelOutputFunctions RECORDING_TABLE = {
    [](void*) { return 32768; },
    [](const char*, void**) { return 1; },
    [](void*) {
        tableCalls.push_back("close");
        return 0;
    },
    [] { return 1; },
    [](void*) { return 1; },
    [](void*, const char* data, int count) {
        // Records the count and the first byte, which together show where the block began and how
        // long it was.
        tableCalls.push_back("send " + std::to_string(count) + " " + std::to_string(data[0]));
        return 1;
    },
    [](void*) {
        tableCalls.push_back("start");
        return 0;
    },
    [](void*) {
        tableCalls.push_back("stop");
        return 0;
    },
};

TEST_F(ChannelOutputSetupTest, FunctionTableOutputsGetOnlyTheChannelsUpToTheEndOfTheBuffer) {
    InitializeChannelOutputs();
    tableCalls.clear();
    // The record is built by hand and added after set-up, so it does not pass the channel checks
    // made on configured entries.
    NRPChannelOutputInstance record;
    // Only 100 channels are left from here, while the count asks for 32768. Handing over the full
    // count would let the output read far beyond the buffer.
    record.startChannel = NRPD_MAX_CHANNELS - 100;
    record.channelCount = 32768;
    record.functions = &RECORDING_TABLE;
    // The test does not free this block itself; it goes along with the record into channelOutputs.
    record.privateData = malloc(16);
    channelOutputs.push_back(std::move(record));

    std::vector<char> buffer(NRPD_MAX_CHANNELS + 8);
    // Marks the output's first channel, so the 6 in the recorded call shows that the data pointer
    // starts there.
    buffer[NRPD_MAX_CHANNELS - 100] = 6;
    StartingOutput();
    SendChannelData(buffer.data());
    StoppingOutput();
    CloseChannelOutputs();
    // The count is cut to the 100 channels that remain, and the output still gets its start, stop
    // and close in order.
    EXPECT_EQ(tableCalls, (std::vector<std::string>{ "start", "send 100 6", "stop", "close" }));
    EXPECT_TRUE(channelOutputs.empty());
}

TEST_F(ChannelOutputSetupTest, ADebugOutputShowsItsConfiguredBlockOfEachFrame) {
    writeOutputs("co-other.json",
                 R"({"type": "Debug", "enabled": 1, "startChannel": 5, "channelCount": 3})");
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 1u);
    EXPECT_TRUE(logged("Configured Debug Channel Output"));
    // Start channel 5 with a count of 3 is zero-based 4 to 6, both ends included.
    EXPECT_TRUE(logged("Debug:  Determined range needed 4 - 6"));

    std::vector<char> buffer(NRPD_MAX_CHANNELS + 8);
    buffer[4] = 'x';
    buffer[5] = 'y';
    buffer[6] = 'z';
    SendChannelData(buffer.data());
    auto messages = LogMessages();
    auto title = std::find(messages.begin(), messages.end(), "DebugOutput::RawSendData: (3 bytes)");
    ASSERT_NE(title, messages.end()) << LogText();
    // The dump is the message after the title, so there must be one before title[1] is read.
    ASSERT_NE(title + 1, messages.end());
    // Offsets count from the output's own first channel, hence 000000 and not 4. A row has room
    // for 16 bytes: the 13 missing ones leave three blanks each, and three more separate the hex
    // part from the text.
    EXPECT_EQ(title[1], "000000: 78 79 7a " + std::string(13 * 3 + 3, ' ') + "xyz");
}

}
