// Channel-output plug-in libraries that the tests load by type: a probe whose
// outputs record every call the core makes, and libraries that fail in each
// way a plug-in library can. One source, built once per TEST_PLUGIN_KIND.

#include <cstdio>
#include <mutex>
#include <string>

#include <json/json.h>

#include "Plugin.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/channeloutputthread.h"

#define PROBE 1
#define NULL_PLUGIN 2
#define NO_OUTPUTS 3
#define NO_ENTRY 4

#if TEST_PLUGIN_KIND == PROBE

static std::mutex eventsLock;
static std::string events;

static void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(eventsLock);
    events += event + "\n";
}

// Every call the core made on a probe output since the last read, one line each.
extern "C" std::string* takeProbeEvents() {
    std::lock_guard<std::mutex> lock(eventsLock);
    std::string* taken = new std::string(events);
    events.clear();
    return taken;
}

// A probe output's configuration names it ("name"), may fail its Init
// ("initResult" 0), may report its own ranges ("ranges": [[first, last], ...]),
// may support testing ("testing": true) and may ask for frames from its
// Init, as an output that enables a model does ("startsFrames": true).
class ProbeOutput : public ChannelOutput {
public:
    ProbeOutput(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(startChannel, channelCount) {
        record("create " + std::to_string(startChannel) + " " + std::to_string(static_cast<int>(channelCount)));
    }
    ~ProbeOutput() override { record("delete " + name); }

    std::string GetOutputType() const override { return name; }
    int Init(Json::Value config) override {
        name = config["name"].asString();
        ranges = config["ranges"];
        testing = config["testing"].asBool();
        int result = config.isMember("initResult") ? config["initResult"].asInt() : 1;
        record("init " + name + " " + std::to_string(result));
        if (config["startsFrames"].asBool())
            StartChannelOutputThread();
        return result ? ChannelOutput::Init(config) : 0;
    }
    int Close() override {
        record("close " + name);
        return ChannelOutput::Close();
    }
    void PrepData(unsigned char* channelData) override {
        record("prep " + name + " " + hex(channelData + m_startChannel));
    }
    int SendData(unsigned char* channelData) override {
        record("send " + name + " " + hex(channelData));
        return m_channelCount;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override {
        if (!ranges.isArray()) {
            addRange(m_startChannel, m_startChannel + m_channelCount - 1);
            return;
        }
        for (const Json::Value& range : ranges)
            addRange(range[0].asInt(), range[1].asInt());
    }
    void StartingOutput() override { record("starting " + name); }
    void StoppingOutput() override { record("stopping " + name); }
    void OverlayTestData(unsigned char* channelData, int cycleNum, int testType) override {
        record("test " + name + " " + std::to_string(cycleNum) + " " + std::to_string(testType));
    }
    bool SupportsTesting() const override { return testing; }

private:
    // The output's first channels (up to 4) as hex.
    std::string hex(const unsigned char* data) const {
        std::string text;
        for (int i = 0; i < m_channelCount && i < 4; ++i) {
            char byte[3];
            snprintf(byte, sizeof(byte), "%02x", data[i]);
            text += byte;
        }
        return text;
    }

    std::string name;
    Json::Value ranges;
    bool testing = false;
};

class TestProbePlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    TestProbePlugin() : NRPPlugins::Plugin("TestProbe") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new ProbeOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new TestProbePlugin();
}

#elif TEST_PLUGIN_KIND == NULL_PLUGIN

extern "C" NRPPlugins::Plugin* createPlugin() {
    return nullptr;
}

#elif TEST_PLUGIN_KIND == NO_OUTPUTS

// An output plug-in that keeps the interface's default: it makes no outputs.
class TestNoOutputsPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    TestNoOutputsPlugin() : NRPPlugins::Plugin("TestNoOutputs") {}
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new TestNoOutputsPlugin();
}

#elif TEST_PLUGIN_KIND == NO_ENTRY

extern "C" int notTheEntryPoint() {
    return 0;
}

#endif
