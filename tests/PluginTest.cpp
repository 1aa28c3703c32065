// Tests of the plug-in base class's settings file, config/plugin.<name> in
// the media directory (run from a temporary installation root).

#include "Plugin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "settings.h"

namespace {

// Checks how the plug-in base class reads its settings: writeSettings() puts text where a plug-in
// named Fixture looks, and making a Plugin of that name or calling reloadSettings() reads it. The
// text must therefore be written before either happens. Removing the path after each test keeps
// settings from reaching the next one.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(getNRPMediaDir("/config")); }
    void TearDown() override { std::filesystem::remove(path); }

    void writeSettings(const std::string& text) { std::ofstream(path) << text; }

    std::string path = getNRPMediaDir("/config/plugin.Fixture");
};

TEST_F(PluginTest, SettingsAreNameValueLinesWithBlanksAndQuotesDropped) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> settings;
        const char* errors;
    };
    // Equals signs before a name are skipped, so "=alone" is a name without a value and is
    // reported, while blank lines and "====" are passed over silently. A value ends at the next
    // equals sign, so "a=b" gives "a", and the later "dup" wins.
    const Case cases[] = {
        { "volume = \"75\"\n"
          "word\n"
          "empty =   \n"
          "=alone\n"
          "split = a=b\n"
          "   \n"
          "====\n"
          "dup = 1\n"
          "\"quoted\"=\" x y \"\n"
          "#note = kept\n"
          "eq ===\n"
          "dup = 2\n"
          "last = end",
          { { "volume", "75" }, { "empty", "" }, { "split", "a" }, { "dup", "2" }, { "quoted", "x y" },
            { "#note", "kept" }, { "eq", "" }, { "last", "end" } },
          "Error tokenizing value for word setting\nError tokenizing value for alone setting\n" },
        // Only equals signs after the name, at the end of the file: no value.
        { "kept = 1\ntail ==", { { "kept", "1" } }, "Error tokenizing value for tail setting\n" },
        // Too short to hold a setting.
        { "x", {}, "" },
        { "", {}, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeSettings(c.text);
        // The constructor reads the file, so its complaints have to be captured around it.
        testing::internal::CaptureStderr();
        NRPPlugins::Plugin plugin("Fixture");
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(plugin.getName(), "Fixture");
        EXPECT_EQ(plugin.getSettings(), c.settings);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(PluginTest, ReloadingReplacesEverySettingAndAMissingFileLeavesNone) {
    writeSettings("a = 1\nb = 2\n");
    NRPPlugins::Plugin plugin("Fixture");
    EXPECT_EQ(plugin.getSettings().size(), 2u);
    writeSettings("b = 3\n");
    plugin.reloadSettings();
    EXPECT_EQ(plugin.getSettings(), (std::map<std::string, std::string>{ { "b", "3" } }));
    std::filesystem::remove(path);
    plugin.reloadSettings();
    EXPECT_TRUE(plugin.getSettings().empty());
}

TEST_F(PluginTest, ASettingsPathThatIsNoRegularFileGivesNoSettingsAndDoesNotBlock) {
    // Opening a named pipe for reading normally waits until somebody writes. Nobody does here, so
    // a plain open would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    NRPPlugins::Plugin plugin("Fixture");
    EXPECT_TRUE(plugin.getSettings().empty());
}

}
