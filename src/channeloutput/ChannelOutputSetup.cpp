// The configured channel outputs: set-up from the configuration files through
// the channel-output plug-ins, the channel ranges they need, the per-frame
// fan-out to every output, and shutdown.

#include "channeloutput/ChannelOutputSetup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include <json/json.h>

#include "Plugin.h"
#include "PluginOverrides.h"
#include "Plugins.h"
#include "Warnings.h"
#include "channeloutput/DXQ.h"
#include "channeloutput/channeloutputthread.h"
#include "channeloutput/processors/OutputProcessor.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// Turns the configuration into one list of outputs, then walks that list for each frame.
// InitializeChannelOutputs holds the output thread, empties the old state, lets setUpDXQOutput and
// setUpOutput append records and collect ranges through addRange, and sorts both range lists
// before it releases the thread. For a frame, PrepareChannelData has to run before
// SendChannelData, since the processors and PrepData may change what is sent. A record is served
// either through its function table or through its ChannelOutput object. An output that fails its
// set-up does not enter the list.
std::vector<NRPChannelOutputInstance> channelOutputs;
std::atomic<uint32_t> channelOutputFrame{ 0 };
std::atomic<float> mediaElapsedSeconds{ 0 };
OutputProcessors outputProcessors;

// One lookup is made per type, so an entry must name the plug-in type itself and not another key.
// "DMX-Pro" and "DMX-Open" both end at "USBDMX", which setUpOutput then seeks in the library
// "nrp-co-USBDMX".
const std::map<std::string, std::string> OUTPUT_REMAPS = {
    { "VirtualMatrix", "FBMatrix" },     { "DMX-Pro", "USBDMX" },           { "DMX-Open", "USBDMX" },
    { "Pixelnet-Lynx", "USBPixelnet" }, { "Pixelnet-Open", "USBPixelnet" }, { "universes", "UDPOutput" },
};

// Rebuilt by the set-up on the main thread before any other thread reads them,
// and outside the set-up never empty (the first eight channels when nothing
// needs more), so readers need no lock and nobody fills them in late.
static OutputRanges preciseOutputRanges{ { 0, 8 } };
// Kept apart from the precise list because its blocks are widened to whole groups of eight
// channels. addRange feeds both lists.
static OutputRanges outputRanges{ { 0, 8 } };

// Read in this order after the DXQ output, which fixes each output's place in channelOutputs:
// earlier ones are prepared and sent first and closed last.
static const char* const CONFIG_FILES[] = { "co-universes.json", "co-other.json", "co-pixelStrings.json",
                                            "co-bbbStrings.json", "channeloutputs.json" };

// A gap of up to this many channels between two needed ranges is read along
// with them: one larger read costs less than two.
static const uint32_t RANGE_GAP_FILLED = 1025;

// True only when a single range holds the whole block. With (0, 8) and (8, 8) listed, the block
// 4-11 is not found although its channels are covered; addRange then adds a redundant entry, which
// sortRanges merges later.
static bool spans(const OutputRanges& ranges, uint32_t first, uint32_t last) {
    for (const auto& [start, count] : ranges) {
        if (start <= first && last <= start + count - 1)
            return true;
    }
    return false;
}

// Adds the 0-based inclusive block first-last that `user` reads.
static void addRange(const char* user, int first, int last) {
    // An output without channels reports (start, start - 1): nothing to read.
    if (last < first)
        return;
    // Offsets count from 0, so with the default buffer size 8388607 is the last one accepted. The
    // test also keeps negative values out of the unsigned arithmetic below.
    if (first < 0 || last >= NRPD_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "Ignoring channel range %d - %d of %s: it lies outside the %d-channel buffer\n", first,
               last, user, NRPD_MAX_CHANNELS);
        return;
    }
    // An earlier precise range that holds this block was widened when it was added, so the wide
    // list covers the block too and both can be skipped.
    if (spans(preciseOutputRanges, first, last))
        return;
    preciseOutputRanges.emplace_back(first, last - first + 1);
    // Clearing the low three bits rounds down to a multiple of 8, and setting them rounds up to
    // the end of a group: 10-20 becomes 8-23, stored as (8, 16), while the precise list gets (10,
    // 11).
    uint32_t wideFirst = first & ~7u;
    uint32_t wideLast = static_cast<uint32_t>(last) | 7u;
    if (!spans(outputRanges, wideFirst, wideLast))
        outputRanges.emplace_back(wideFirst, wideLast - wideFirst + 1);
}

// Rewrites the list in ascending order with neighbouring ranges joined. The map sorts by start and
// keeps the longest count where several ranges share a start, so one forward pass that compares
// each range with the latest run is enough.
static void sortRanges(OutputRanges& ranges, bool fillGaps) {
    std::map<uint32_t, uint32_t> byStart;
    for (const auto& [start, count] : ranges) {
        uint32_t& longest = byStart[start];
        longest = std::max(longest, count);
    }
    uint64_t slack = fillGaps ? RANGE_GAP_FILLED : 0;
    OutputRanges sorted;
    for (const auto& [start, count] : byStart) {
        if (!sorted.empty()) {
            auto& run = sorted.back();
            uint64_t runEnd = uint64_t(run.first) + run.second;
            // runEnd is the first channel after the run, so the gap is start - runEnd. With gaps
            // filled, (0, 8) and (1033, 10) join into (0, 1043), because 1033 <= 8 + 1025; a start
            // of 1034 opens a new run. Without slack, only ranges that overlap or touch are
            // joined.
            if (start <= runEnd + slack) {
                // The next range may lie wholly inside the run, so the later of the two ends is
                // taken and the run cannot shrink.
                run.second = static_cast<uint32_t>(std::max<uint64_t>(runEnd, uint64_t(start) + count) - run.first);
                continue;
            }
        }
        sorted.emplace_back(start, count);
    }
    // SendChannelData takes front() of the wide list without a check, so the result must hold at
    // least one range.
    if (sorted.empty())
        sorted.emplace_back(0, 8);
    ranges = std::move(sorted);
}

// Type names become library file names: nothing but letters, digits, "_"
// and "-" may pass, so no configuration can point the loader at a path.
static bool isPluginWord(const std::string& word) {
    // An empty word would pass the loop below and leave nothing but the prefix as the library
    // name.
    if (word.empty())
        return false;
    for (char c : word) {
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

// Stops a std::exception from Close here, so that the caller's clean-up goes on: setUpOutput still
// deletes the output, and CloseChannelOutputs still reaches the next one.
static void closeOutput(ChannelOutput* output, const std::string& type) {
    try {
        output->Close();
    } catch (const std::exception& error) {
        LogErr(LOG_CHANNELOUT, "%s Channel Output failed to close: %s\n", type.c_str(), error.what());
    }
}

static void couldNotCreate(const std::string& type) {
    WarningHolder::AddWarning("Could not create output type " + type + ". Check logs for details.");
}

// Runs before the files are read, so a DXQ record is first in the list and last to be closed. Its
// privateData comes from open() and stays with the record until CloseChannelOutputs frees it.
static void setUpDXQOutput() {
    if (!DXQOutput.isConfigured())
        return;
    int start = getSettingInt("DXQStartChannelOffset");
    if (start < 0 || start >= NRPD_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT,
               "DXQ Channel Output refused: start channel offset %d lies outside the %d-channel buffer\n", start,
               NRPD_MAX_CHANNELS);
        couldNotCreate("DXQ");
        return;
    }
    NRPChannelOutputInstance record;
    record.startChannel = start;
    record.functions = &DXQOutput;
    if (!DXQOutput.open("", &record.privateData)) {
        LogErr(LOG_CHANNELOUT, "ERROR Opening DXQ Channel Output\n");
        return;
    }
    record.channelCount = DXQOutput.maxChannels(record.privateData);
    LogInfo(LOG_CHANNELOUT, "DXQ:  Determined range needed %d - %d\n", start, start + record.channelCount - 1);
    // maxChannels may reach past the end of the buffer, so the range is cut there. With the
    // default size, a start of 8388600 and 100 channels give the range 8388600-8388607; the record
    // keeps the 100, and SendChannelData cuts it again.
    addRange("DXQ", start, std::min(start + record.channelCount, NRPD_MAX_CHANNELS) - 1);
    channelOutputs.push_back(std::move(record));
    LogDebug(LOG_CHANNELOUT, "Configured DXQ Channel Output\n");
}

// One element of a file's "channelOutputs". Every failure is logged and
// leaves the other outputs working.
static void setUpOutput(const Json::Value& element, const std::string& path, Json::ArrayIndex index) {
    ConfigEntry config(element, path, "channel output " + std::to_string(index + 1), LOG_CHANNELOUT);
    std::string type = config.Text("type");
    // "enabled" defaults to 0, so an entry has to switch itself on. A disabled entry leaves before
    // its channels are checked and raises no warning about them.
    if (config.valid() && config.Int("enabled", 0) == 0) {
        LogDebug(LOG_CHANNELOUT, "Skipping Disabled Channel Output: %s\n", type.c_str());
        return;
    }
    // The files count channels from 1, the buffer from 0. Working in 64 bits keeps this
    // subtraction and the later sum with the count from overflowing. The default of 0 becomes -1
    // and is refused below. With the default buffer size, start channel 8388608 passes with a
    // count of 1 and is refused with a count of 2.
    int64_t start = int64_t(config.Int("startChannel", 0)) - 1;
    int count = config.Int("channelCount", 0);
    std::string subType = config.Text("subType");
    if (!config.valid()) {
        WarningHolder::AddWarning("Could not parse a channel output of " + path + ". Check logs for details.");
        return;
    }
    // A count of -1 leaves the output to work out its own channels.
    if (start < 0 || start >= NRPD_MAX_CHANNELS || count < -1 || start + std::max(count, 0) > NRPD_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT,
               "Refusing %s Channel Output: start channel %lld and channel count %d do not lie inside the "
               "%d-channel buffer\n",
               type.c_str(), static_cast<long long>(start + 1), count, NRPD_MAX_CHANNELS);
        WarningHolder::AddWarning("Could not create output type " + type +
                                  ". Its channels lie outside the channel buffer.");
        return;
    }

    // A panel matrix takes its plug-in from subType and skips the remap table: "ColorLight5a75"
    // leads to the plug-in "matrix-ColorLight5a75" in the library "nrp-co-matrix-ColorLight5a75".
    std::string prefix;
    if (type == "LEDPanelMatrix") {
        prefix = "matrix-";
        type = subType;
    } else if (auto remap = OUTPUT_REMAPS.find(type); remap != OUTPUT_REMAPS.end()) {
        type = remap->second;
    }
    // Checked after subType or the remap has been applied, because this final word is what goes
    // into the library name.
    if (!isPluginWord(type)) {
        LogErr(LOG_CHANNELOUT, "Refusing Channel Output type '%s': only letters, digits, '_' and '-' are allowed\n",
               type.c_str());
        couldNotCreate(type);
        return;
    }
    std::string name = prefix + type;
    // The cast gives null both when no plug-in is found and when the one found is not a
    // ChannelOutputPlugin; either way `output` stays empty and the entry is refused below.
    auto* plugin =
        dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(name, "nrp-co-" + name));
    std::unique_ptr<ChannelOutput> output;
    // A plug-in keeping the base body makes no outputs: it is not asked.
    if (plugin && NRPPlugins::overrides(plugin, &NRPPlugins::ChannelOutputPlugin::createChannelOutput))
        output.reset(plugin->createChannelOutput(static_cast<unsigned int>(start), static_cast<unsigned int>(count)));
    if (!output) {
        LogErr(LOG_CHANNELOUT, "ERROR Opening %s Channel Output\n", type.c_str());
        couldNotCreate(type);
        return;
    }

    // Ranges are gathered here and passed to addRange only once the output is ready, so one that
    // throws halfway through leaves no ranges behind.
    std::vector<std::pair<int, int>> needed;
    bool ready = false;
    try {
        ready = output->Init(element) != 0;
        if (ready) {
            output->GetRequiredChannelRanges([&](int first, int last) {
                LogInfo(LOG_CHANNELOUT, "%s:  Determined range needed %d - %d\n", type.c_str(), first, last);
                needed.emplace_back(first, last);
            });
        }
    } catch (const std::exception& error) {
        LogErr(LOG_CHANNELOUT, "%s Channel Output failed: %s\n", type.c_str(), error.what());
        ready = false;
    }
    if (!ready) {
        WarningHolder::AddWarning("Could not initialize output type " + type + ". Check logs for details.");
        // Init may have started a sender thread: it must end before the object goes.
        closeOutput(output.get(), type);
        return;
    }
    for (const auto& [first, last] : needed)
        addRange(type.c_str(), first, last);

    NRPChannelOutputInstance record;
    record.startChannel = static_cast<int>(start);
    // A count of -1 is recorded as 0. Sending does not depend on it, since SendData gets only a
    // pointer and the output knows its own length.
    record.channelCount = std::max(count, 0);
    record.output = std::move(output);
    channelOutputs.push_back(std::move(record));
    LogDebug(LOG_CHANNELOUT, "Configured %s Channel Output\n", type.c_str());
}

static void setUpOutputsFrom(const std::string& path) {
    LogDebug(LOG_CHANNELOUT, "Loading %s\n", path.c_str());
    if (!FileExists(path))
        return;
    Json::Value root;
    if (!LoadJsonFromFile(path, root)) {
        WarningHolder::AddWarning("Could not parse " + path + ". Some outputs may not work.");
        LogErr(LOG_CHANNELOUT, "Error parsing %s\n", path.c_str());
    }
    // Also reached after a failed parse: a root still null ends here, anything else is read for
    // outputs.
    if (root.isNull())
        return;
    ConfigEntry file(root, path, "the file", LOG_CHANNELOUT);
    const Json::Value& outputs = file.Array("channelOutputs");
    for (Json::ArrayIndex i = 0; i < outputs.size(); i++)
        setUpOutput(outputs[i], path, i);
}

// The processors work on the buffer before the outputs see it, so the channels they need must be
// in the ranges too. InitializeChannelOutputs has removed the old processors by now, so without
// the file there are none.
static void loadOutputProcessors() {
    std::string path = getNRPMediaDir("/config/outputprocessors.json");
    if (FileExists(path)) {
        LogDebug(LOG_CHANNELOUT, "Loading Output Processors.\n");
        Json::Value root;
        if (LoadJsonFromFile(path, root))
            outputProcessors.loadFromJSON(root, true);
        else
            LogErr(LOG_CHANNELOUT, "Error parsing %s\n", path.c_str());
    }
    outputProcessors.GetRequiredChannelRanges([](int first, int last) {
        LogInfo(LOG_CHANNELOUT, "OutputProcessor:  Determined range needed %d - %d\n", first, last);
        addRange("OutputProcessor", first, last);
    });
}

// The output thread is held throughout because it walks channelOutputs and the ranges without a
// lock. Old outputs are closed before anything is rebuilt, and sorting waits until the outputs,
// the processors and the preset channel have added their ranges, since addRange only appends.
int InitializeChannelOutputs() {
    HoldChannelOutputThread();
    CloseChannelOutputs();
    channelOutputFrame = 0;
    outputProcessors.removeAll();
    preciseOutputRanges.clear();
    outputRanges.clear();

    setUpDXQOutput();
    for (const char* file : CONFIG_FILES)
        setUpOutputsFrom(getNRPMediaDir("/config/") + file);
    LogDebug(LOG_CHANNELOUT, "%d Channel Outputs configured\n", static_cast<int>(channelOutputs.size()));

    loadOutputProcessors();
    // The setting counts channels from 1, and 0 means none. A negative value goes on to addRange,
    // which logs and ignores it.
    int presetChannel = getSettingInt("PresetControlChannel");
    if (presetChannel != 0)
        addRange("PresetControlChannel", presetChannel - 1, presetChannel - 1);

    sortRanges(outputRanges, false);
    sortRanges(preciseOutputRanges, true);
    for (const auto& [start, count] : preciseOutputRanges)
        LogInfo(LOG_CHANNELOUT, "Determined range needed %u - %u\n", start, start + count - 1);
    ReleaseChannelOutputThread();
    return 1;
}

// Works in two passes, so that each output is closed before the first object is deleted and none
// has to close beside a neighbour already destroyed. Resetting the pointers by hand keeps deletion
// in last-to-first order too. On an empty list it does nothing.
void CloseChannelOutputs() {
    for (auto record = channelOutputs.rbegin(); record != channelOutputs.rend(); ++record) {
        if (record->functions) {
            // The block is plain malloc memory without a destructor, so it must be freed by hand,
            // and only after close() has had its use of it.
            record->functions->close(record->privateData);
            free(record->privateData);
            record->privateData = nullptr;
        } else if (record->output) {
            closeOutput(record->output.get(), record->output->GetOutputType());
        }
    }
    for (auto record = channelOutputs.rbegin(); record != channelOutputs.rend(); ++record)
        record->output.reset();
    channelOutputs.clear();
}

int PrepareChannelData(char* channelData) {
    unsigned char* buffer = reinterpret_cast<unsigned char*>(channelData);
    // The processors come first so that PrepData sees their result. Outputs with a function table
    // have no such step and meet the finished buffer in SendChannelData.
    outputProcessors.ProcessData(buffer);
    for (auto& record : channelOutputs) {
        if (record.output)
            record.output->PrepData(buffer);
    }
    return 0;
}

int SendChannelData(const char* channelData) {
    // Asked first because this runs for every frame and the dump is costly. It shows up to 16
    // channels from the first needed one, fewer at the end of the buffer.
    if (WillLog(LOG_LEVEL_DEBUG, LOG_CHANNELDATA)) {
        uint32_t start = outputRanges.front().first;
        char title[64];
        snprintf(title, sizeof(title), "Channel Data starting at channel %u", start);
        HexDump(title, channelData + start, std::min<uint32_t>(16, NRPD_MAX_CHANNELS - start), LOG_CHANNELDATA);
    }
    // Outputs are handed the live buffer; SendData takes it writable for the
    // plug-in interface's sake but must not change it.
    unsigned char* buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(channelData));
    for (auto& record : channelOutputs) {
        if (record.functions) {
            int count = std::min(record.channelCount, NRPD_MAX_CHANNELS - record.startChannel);
            record.functions->send(record.privateData, channelData + record.startChannel, count);
        } else if (record.output) {
            record.output->SendData(buffer + record.startChannel);
        }
    }
    return 0;
}

void StartingOutput() {
    for (auto& record : channelOutputs) {
        if (record.functions) {
            // startThread may be null in a function table, as may stopThread in StoppingOutput.
            if (record.functions->startThread)
                record.functions->startThread(record.privateData);
        } else if (record.output) {
            record.output->StartingOutput();
        }
    }
}

void StoppingOutput() {
    for (auto& record : channelOutputs) {
        if (record.functions) {
            if (record.functions->stopThread)
                record.functions->stopThread(record.privateData);
        } else if (record.output) {
            record.output->StoppingOutput();
        }
    }
}

// Leaves mediaElapsedSeconds as it is, whereas ResetChannelOutputFrameNumber clears both.
void SetChannelOutputFrameNumber(int frameNumber) {
    channelOutputFrame = frameNumber;
}

void ResetChannelOutputFrameNumber() {
    channelOutputFrame = 0;
    mediaElapsedSeconds = 0;
}

// Hands out the list itself, not a copy. The next InitializeChannelOutputs clears and refills it,
// so a caller must not keep iterators into it across a set-up.
const OutputRanges& GetOutputRanges(bool precise) {
    return precise ? preciseOutputRanges : outputRanges;
}

// Turns each start and count into an inclusive pair: (0, 8) gives "0-7", or "1-8" when `oneBased`.
std::string GetOutputRangesAsString(bool precise, bool oneBased) {
    std::string text;
    uint32_t shift = oneBased ? 1 : 0;
    for (const auto& [start, count] : GetOutputRanges(precise)) {
        if (!text.empty())
            text += ",";
        text += std::to_string(start + shift) + "-" + std::to_string(start + count - 1 + shift);
    }
    return text;
}

// Several outputs of one type yield one name. Outputs with a function table are left out, having
// no object to ask.
std::set<std::string> GetOutputTypes() {
    std::set<std::string> types;
    for (auto& record : channelOutputs) {
        if (record.output && record.output->SupportsTesting())
            types.insert(record.output->GetOutputType());
    }
    return types;
}

void OverlayOutputTestData(const std::set<std::string>& types, unsigned char* channelData, int cycleNum,
                           int testType) {
    for (auto& record : channelOutputs) {
        if (!record.output || !record.output->SupportsTesting())
            continue;
        // The names compared are those GetOutputTypes returns, which need not match the "type"
        // written in the configuration.
        if (types.empty() || types.count(record.output->GetOutputType()))
            record.output->OverlayTestData(channelData, cycleNum, testType);
    }
}
