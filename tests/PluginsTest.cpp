// Tests of the plug-in host's loading of channel-output plug-in libraries by
// name, with the test libraries built beside nrpcore.

#include "Plugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "support/TestFiles.h"

namespace {

class PluginsTest : public LoggedTest {
protected:
    void TearDown() override {
        PluginManager::INSTANCE.Cleanup();
        LoggedTest::TearDown();
    }

    bool loggedEnding(const std::string& end) const {
        auto messages = LogMessages();
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return endsWith(m, end); });
    }
};

TEST_F(PluginsTest, LoadsALibraryByNameOnceAndFindsItsPluginAfterwards) {
    NRPPlugins::Plugin* plugin = PluginManager::INSTANCE.findPlugin("TestProbe", "nrp-co-TestProbe");
    ASSERT_TRUE(plugin) << LogText();
    EXPECT_EQ(plugin->getName(), "TestProbe");
    EXPECT_TRUE(dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(plugin));
    EXPECT_EQ(PluginManager::INSTANCE.findPlugin("TestProbe", "nrp-co-TestProbe"), plugin);
    EXPECT_EQ(LogText(), "");
}

TEST_F(PluginsTest, ThePluginNameStandsInForAnEmptyLibraryName) {
    EXPECT_FALSE(PluginManager::INSTANCE.findPlugin("nrp-co-NoSuchType", ""));
    EXPECT_TRUE(LogText().find("Failed to load plugin: libnrp-co-NoSuchType.so     Error: ") != std::string::npos)
        << LogText();
}

TEST_F(PluginsTest, LibrariesThatMakeNoPluginAreReported) {
    EXPECT_FALSE(PluginManager::INSTANCE.findPlugin("TestNoEntry", "nrp-co-TestNoEntry"));
    // Libraries beside nrpcore are opened by their path there.
    EXPECT_TRUE(loggedEnding("/libnrp-co-TestNoEntry.so")) << LogText();
    EXPECT_TRUE(LogText().find("Failed to find  createPlugin() function in shlib /") != std::string::npos);
    EXPECT_FALSE(PluginManager::INSTANCE.findPlugin("TestNullPlugin", "nrp-co-TestNullPlugin"));
    EXPECT_TRUE(LogText().find("Failed to create plugin from shlib /") != std::string::npos) << LogText();
    EXPECT_TRUE(loggedEnding("/libnrp-co-TestNullPlugin.so")) << LogText();
    auto messages = LogMessages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("Failed to load plugin: ") == 0; }),
              2)
        << LogText();
}

TEST_F(PluginsTest, AnOutputPluginKeepingTheDefaultMakesNoOutputs) {
    auto* plugin = dynamic_cast<NRPPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("TestNoOutputs", "nrp-co-TestNoOutputs"));
    ASSERT_TRUE(plugin) << LogText();
    EXPECT_EQ(plugin->createChannelOutput(0, 10), nullptr);
}

}
