// The font tables kept in the source tree are what the font tool makes from
// the installed fonts, and the tool refuses what it cannot use.

#include <gtest/gtest.h>

#include "common.h"

namespace {

const std::string ROBOTO = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf";
const std::string MISC_FIXED = "/usr/share/fonts/X11/misc/5x8.pcf.gz";

// What the tool prints on standard output and error.
std::string fontgen(std::vector<std::string> args) {
    args.insert(args.begin(), NRP_FONTGEN);
    std::string output;
    int error = 0;
    SpawnOptions options;
    options.program = NRP_FONTGEN;
    if (!readProgramOutput(args, options, output, 1 << 20, error))
        return "not started";
    return output;
}

std::string committed(const std::string& name) {
    return GetFileContents(std::string(NRP_OLED_SOURCES) + "/fonts/" + name);
}

} // namespace

TEST(nrpfontgenTest, CommittedTablesMatchWhatTheToolMakes) {
    EXPECT_EQ(fontgen({ "columns", MISC_FIXED }), committed("Font5x7.inc"));
    EXPECT_EQ(fontgen({ "gfx", ROBOTO, "14", "Roboto_Medium_14", "0x20", "0x7D", "15", "12" }),
              committed("Roboto_Medium_14.inc"));
}

TEST(nrpfontgenTest, UnusableArgumentsAndFontsGiveAMessageAndNoTable) {
    for (const std::vector<std::string>& args :
         { std::vector<std::string>{}, { "columns" }, { "columns", "/nonexistent.pcf" }, { "columns", ROBOTO },
           { "gfx", ROBOTO, "2", "X", "0x20", "0x7D", "15", "12" },
           { "gfx", ROBOTO, "14", "X", "0x7D", "0x20", "15", "12" },
           { "gfx", ROBOTO, "14", "X", "0x10", "0x7D", "15", "12" } })
    {
        std::string output = fontgen(args);
        EXPECT_TRUE(output.rfind("usage: nrpfontgen", 0) == 0 || output.rfind("nrpfontgen: ", 0) == 0) << output;
        EXPECT_EQ(output.find('{'), std::string::npos) << output;
    }
}
