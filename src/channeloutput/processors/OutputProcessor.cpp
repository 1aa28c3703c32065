// The output-processor base class, the processor list and the factory that
// makes processors from their JSON objects.

#include "channeloutput/processors/OutputProcessor.h"

#include <exception>

#include <json/json.h>

#include "channeloutput/ChannelOutput.h"
#include "common.h"
#include "channeloutput/processors/BrightnessOutputProcessor.h"
#include "channeloutput/processors/ColorOrderOutputProcessor.h"
#include "channeloutput/processors/HoldValueOutputProcessor.h"
#include "channeloutput/processors/OverrideZeroOutputProcessor.h"
#include "channeloutput/processors/RemapOutputProcessor.h"
#include "channeloutput/processors/SetValueOutputProcessor.h"
#include "channeloutput/processors/ThreeToFourOutputProcessor.h"
#include "log.h"

// Builds channel processors from JSON and runs the active ones over a channel buffer in list
// order, so a later one works on what an earlier one left. loadFromJSON passes each entry through
// create, and addProcessor appends the result, which the list then owns. One non-recursive mutex
// guards running, editing and searching the list, so nothing called under it may call back into a
// method that locks it.
OutputProcessor::~OutputProcessor() {
}

int OutputProcessor::getType() const {
    return UNKNOWN;
}

void OutputProcessor::GetRequiredChannelRange(int& first, int& last) {
    first = 0;
    last = NRPD_MAX_CHANNELS;
}

void OutputProcessor::readCommonSettings(const Json::Value& config) {
    description = config["desription"].asString();
    active = config["active"].asInt() != 0;
}

bool OutputProcessor::spanInBuffer(int64_t first, int64_t count) {
    // The sum is 64-bit, so large int values from the configuration can't wrap round and pass. The
    // -1 that processors such as Hold Value store for a start below 1 fails the first test.
    return first >= 0 && count >= 0 && first + count <= NRPD_MAX_CHANNELS;
}

OutputProcessors::~OutputProcessors() {
    removeAll();
}

void OutputProcessors::ProcessData(unsigned char* channelData) const {
    std::lock_guard<std::mutex> lock(processorsLock);
    for (const OutputProcessor* processor : processors) {
        if (processor->isActive())
            processor->ProcessData(channelData);
    }
}

void OutputProcessors::addProcessor(OutputProcessor* processor) {
    // create returns null for a refused entry, and loadFromJSON passes that straight on.
    if (!processor)
        return;
    std::lock_guard<std::mutex> lock(processorsLock);
    processors.push_back(processor);
}

// Only unlinks the processor without deleting it, so the caller has to. False means it wasn't in
// the list.
bool OutputProcessors::removeProcessor(OutputProcessor* processor) {
    std::lock_guard<std::mutex> lock(processorsLock);
    size_t before = processors.size();
    processors.remove(processor);
    return processors.size() != before;
}

void OutputProcessors::removeAll() {
    // Deleting under the lock keeps ProcessData from running a processor that is being destroyed.
    std::lock_guard<std::mutex> lock(processorsLock);
    for (OutputProcessor* processor : processors)
        delete processor;
    processors.clear();
}

// Type names must match exactly, including case. The caller owns the new object.
static OutputProcessor* makeProcessor(const std::string& type, const Json::Value& config) {
    if (type == "Remap")
        return new RemapOutputProcessor(config);
    if (type == "Set Value")
        return new SetValueOutputProcessor(config);
    if (type == "Brightness")
        return new BrightnessOutputProcessor(config);
    if (type == "Reorder Colors")
        return new ColorOrderOutputProcessor(config);
    if (type == "Hold Value")
        return new HoldValueOutputProcessor(config);
    if (type == "Three to Four")
        return new ThreeToFourOutputProcessor(config);
    if (type == "Override Zero")
        return new OverrideZeroOutputProcessor(config);
    LogErr(LOG_CHANNELOUT, "Unknown OutputProcessor type: %s\n", type.c_str());
    return nullptr;
}

OutputProcessor* OutputProcessors::create(const Json::Value& config) {
    // Declared outside the try so that the error message can name the type; it is still empty if
    // reading the type itself threw.
    std::string type;
    OutputProcessor* processor = nullptr;
    // The values come from a file people edit: a text where a number belongs
    // makes the JSON library throw, and refuses only this processor.
    try {
        if (!config.isObject()) {
            LogErr(LOG_CHANNELOUT, "OutputProcessor is not a JSON object: %s\n", SaveJsonToString(config, "").c_str());
            return nullptr;
        }
        type = config["type"].asString();
        processor = makeProcessor(type, config);
    } catch (const std::exception& error) {
        LogErr(LOG_CHANNELOUT, "Invalid %s OutputProcessor: %s\n", type.c_str(), error.what());
        return nullptr;
    }
    // Checked before the processor can reach the list, because ProcessData in processors such as
    // Hold Value indexes the buffer without checking bounds.
    if (processor && !processor->ChannelsInBuffer()) {
        LogErr(LOG_CHANNELOUT, "Refusing %s OutputProcessor: its channels lie outside the %d-channel buffer\n",
               type.c_str(), NRPD_MAX_CHANNELS);
        delete processor;
        return nullptr;
    }
    return processor;
}

void OutputProcessors::loadFromJSON(const Json::Value& config, bool clear) {
    // Clearing comes before the check of config, so a config that isn't an object still empties
    // the list. Without clear, new processors go after the existing ones.
    if (clear)
        removeAll();
    if (!config.isObject())
        return;
    // A missing key reads as a null value, neither array nor object, so nothing is added.
    const Json::Value& list = config["outputProcessors"];
    if (list.isArray()) {
        for (const Json::Value& element : list)
            addProcessor(create(element));
    } else if (list.isObject()) {
        addProcessor(create(list));
    }
}

// Returns the first match in list order, or null. The list still owns the result, which is valid
// only until removeAll deletes it.
OutputProcessor* OutputProcessors::find(const std::function<bool(OutputProcessor*)>& predicate) const {
    std::lock_guard<std::mutex> lock(processorsLock);
    for (OutputProcessor* processor : processors) {
        if (predicate(processor))
            return processor;
    }
    return nullptr;
}

void OutputProcessors::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    std::lock_guard<std::mutex> lock(processorsLock);
    // Inactive processors report their ranges too, unlike in ProcessData, which skips them.
    for (OutputProcessor* processor : processors)
        processor->GetRequiredChannelRanges(addRange);
}
