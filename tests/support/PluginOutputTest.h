#pragma once
// A channel output made from its plug-in library the way the set-up makes
// it, for the tests of one output type: Init with a JSON configuration, then
// frames; closed and the libraries unloaded after each test.

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>

#include "Plugin.h"
#include "Plugins.h"
#include "channeloutput/ChannelOutput.h"
#include "common.h"
#include "log.h"
#include "support/TestFiles.h"

class PluginOutputTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        savedLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    }
    void TearDown() override {
        closeOutput();
        LOG_CHANNELOUT.level = savedLevel;
        PluginManager::INSTANCE.Cleanup();
        LoggedTest::TearDown();
    }

    // Makes an output of plug-in `type` (library nrp-co-`type`) for the
    // channels of `config` ("startChannel" 1-based, "channelCount") and
    // returns its Init.
    int start(const std::string& type, const std::string& configText) {
        closeOutput();
        auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin(type, "nrp-co-" + type));
        EXPECT_TRUE(plugin) << LogText();
        if (!plugin)
            return 0;
        Json::Value config = LoadJsonFromString(configText);
        output.reset(plugin->createChannelOutput(config.get("startChannel", 1).asInt() - 1,
                                                 config.get("channelCount", 0).asInt()));
        initialised = output->Init(config) != 0;
        return initialised;
    }
    void closeOutput() {
        if (output && initialised)
            output->Close();
        output.reset();
        initialised = false;
    }
    bool logged(const std::string& message) const {
        for (const std::string& line : LogMessages()) {
            if (line == message)
                return true;
        }
        return false;
    }

    std::unique_ptr<ChannelOutput> output;
    bool initialised = false;
    int savedLevel = LOG_LEVEL_INFO;
};
