// The cape facade inside a program other than the detector: it detects in
// read-only mode and serves the cape's files and string layouts.

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>

#include "common.h"
#include "settings.h"
#include "support/SimulatedBoard.h"
#include "support/TestFiles.h"
#include "support/StubProgram.h"
#include "util/CapeUtils.h"

namespace fs = std::filesystem;

namespace {
// Fixed-width fields of the cape image, NUL padded.
std::string field(const std::string& text, size_t width) {
    // Text longer than the width is cut and shorter text filled up, so the result has exactly
    // `width` bytes: "1.0" at width 10 becomes three characters and seven NULs.
    std::string padded = text.substr(0, width);
    padded.resize(width, '\0');
    return padded;
}
// Decimal digits left-aligned and filled up with spaces. The resize also cuts, so a value must fit
// its width: six places hold a length up to 999999.
std::string number(long value, size_t width) {
    std::string text = std::to_string(value);
    text.resize(width, ' ');
    return text;
}
// A 72-byte header (length, type, path) comes before the raw data. The length counts the data
// alone: "bytes" is announced as "5     ", followed by "0 " for a plain file.
std::string fileRecord(const std::string& path, const std::string& data) {
    return number(long(data.size()), 6) + number(0, 2) + field(path, 64) + data;
}
// A gzip tar archive record holding `name` with `contents` below the tmp folder.
std::string archiveRecord(const std::string& name, const std::string& contents) {
    ScratchDirectory packing("nrptest.capetar.");
    fs::create_directories(fs::path(packing.path(name)).parent_path());
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // tar reads them.
    std::ofstream(packing.path(name)) << contents;
    SpawnOptions options;
    // Running tar inside the folder keeps the entry's path relative, as in "strings/Q8-Test.json".
    options.directory = packing.path();
    EXPECT_EQ(runProgram({ "tar", "-czf", "pack.tgz", name }, options), 0);
    std::string bytes;
    EXPECT_TRUE(ReadFileContents(packing.path("pack.tgz"), bytes));
    // Type 2 tells an archive from the plain files, which have type 0.
    return number(long(bytes.size()), 6) + number(2, 2) + field("tmp/pack.tgz", 64) + bytes;
}
std::string capeImage(const std::string& records) {
    // The NUL after the tag is added as a string of its own because a literal would end at it. The
    // header takes 6 + 26 + 10 + 16 = 58 bytes, and a zero length closes the record list.
    return "NRP02" + std::string(1, '\0') + field("Test Cape", 26) + field("1.0", 10) + field("SN-7", 16) + records +
           number(0, 6);
}

class CapeUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        board.write("/sys/bus/i2c/devices/i2c-2/new_device", "");
        fs::create_directories(getNRPMediaDir("/config"));
        // Other tests of the program leave files of theirs in the media
        // directory's tmp folder; the cape's start from an empty one.
        std::error_code ignored;
        fs::remove_all(getNRPMediaDir("/tmp"), ignored);
        fs::create_directories(getNRPMediaDir("/tmp"));
        // Each test starts from this one line, so comparing the whole file shows whether detection
        // added or removed a setting.
        writeFile(getNRPMediaDir("/settings"), "keep = \"1\"\n");
    }
    // The upgrade map and the media and capes folders outlive a test, so an image or layout left
    // here would be found by the next one. The settings file may stay, as SetUp rewrites it.
    void TearDown() override {
        std::error_code ignored;
        fs::remove(getNRPMediaDir("/config/cape-eeprom.bin"), ignored);
        fs::remove(getNRPMediaDir("/config/co-bbbStrings.json"), ignored);
        fs::remove_all(getNRPMediaDir("/tmp"), ignored);
        fs::remove_all(getNRPDDir("/capes"), ignored);
        CONFIG_EEPROM_UPGRADE_MAP.clear();
    }
    static void writeFile(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // `members` goes in right after the id and has to bring its own leading comma.
    static std::string description(const std::string& members = "") {
        return fileRecord("tmp/cape-info.json", "{\"id\":\"TestCape\"" + members + "}");
    }

    SimulatedBoard board;
    // Answers nothing: no EEPROM on any bus.
    StubProgram i2cdetect{ "i2cdetect" };
    // Constructed before SetUp and the test body write any files. The tests rely on detection
    // waiting for the first call that needs it.
    CapeUtils cape;
};
}

TEST_F(CapeUtilsTest, ReadOnlyDetectionServesTheCapeFilesAndLeavesTheSystemAlone) {
    writeFile(getNRPMediaDir("/config/cape-eeprom.bin"),
              capeImage(description(",\"defaultSettings\":{\"added\":\"1\"}") +
                        archiveRecord("strings/Q8-Test.json", "{\"ports\":8}") + fileRecord("tmp/other.txt", "bytes")));

    // This first call runs the detection, read-only. Lookups take a leading slash that the
    // record's path lacks.
    EXPECT_TRUE(cape.hasFile("/tmp/other.txt"));
    EXPECT_FALSE(cape.hasFile("/tmp/none.txt"));
    std::vector<uint8_t> other = cape.getFile("/tmp/other.txt");
    EXPECT_EQ(std::string(other.begin(), other.end()), "bytes");
    // A missing file comes back as an empty vector, so hasFile is what tells it from an empty one.
    EXPECT_TRUE(cape.getFile("/tmp/none.txt").empty());
    std::vector<uint8_t> info = cape.getFile("/tmp/cape-info.json");
    Json::Value described;
    ASSERT_TRUE(ParseJsonQuietly(std::string(info.begin(), info.end()), described));
    // The description has no serial number; it is filled in from the image's header.
    EXPECT_EQ(described["serialNumber"].asString(), "SN-7");

    Json::Value layout;
    ASSERT_TRUE(cape.getStringConfig("Q8-Test", layout));
    EXPECT_EQ(layout["ports"].asInt(), 8);
    // The archived layout holds only "ports"; this member is added to a layout that comes from the
    // cape.
    EXPECT_TRUE(layout["supportsSmartReceivers"].asBool());

    EXPECT_EQ(readFile(getNRPMediaDir("/settings")), "keep = \"1\"\n");
    EXPECT_TRUE(fs::is_empty(getNRPMediaDir("/tmp")));
    // Asking for a writing detection now still returns the first result, 1, and unpacks nothing.
    EXPECT_EQ(cape.initCape(false), 1) << "the first detection fixed the mode and is reused";
    EXPECT_TRUE(fs::is_empty(getNRPMediaDir("/tmp")));
}

TEST_F(CapeUtilsTest, LayoutsComeFromTheCapeThenTheInstalledCapesFolderAsStored) {
    // The model picks the folder: a PocketBeagle reads capes/pb, so the file of the same name
    // under capes/bbb must not be served. Device-tree strings end in a NUL, hence the extra
    // character.
    board.write("/proc/device-tree/model", std::string("TI AM335x PocketBeagle") + '\0');
    writeFile(getNRPDDir("/capes/pb/strings/Z16-Test.json"), "{\"supportsSmartReceivers\":false}");
    writeFile(getNRPDDir("/capes/bbb/strings/Z16-Test.json"), "{\"wrongPlatform\":true}");
    writeFile(getNRPDDir("/capes/pb/strings/broken.json"), "{");

    Json::Value layout;
    ASSERT_TRUE(cape.getStringConfig("Z16-Test", layout));
    EXPECT_FALSE(layout["supportsSmartReceivers"].asBool());
    EXPECT_FALSE(layout.isMember("wrongPlatform"));
    EXPECT_FALSE(cape.getStringConfig("broken", layout));
    EXPECT_FALSE(cape.getStringConfig("none", layout));
    // 0 means no cape was found; the installed layouts are served without one.
    EXPECT_EQ(cape.initCape(true), 0);
}

TEST_F(CapeUtilsTest, AnOldStringConfigurationInstallsItsVirtualImageAndAppliesItEvenReadOnly) {
    // The key joins the output's type and subType with a colon, and the value is the stem of the
    // image's file name. With pinoutVersion "2.x" the stem gets "v2", so Q8-Testv2-eeprom.bin is
    // chosen over the plain name.
    CONFIG_EEPROM_UPGRADE_MAP["BBB48String:Q8-Test"] = "Q8-Test";
    std::string image = capeImage(description(",\"defaultSettings\":{\"upgraded\":\"yes\"}"));
    writeFile(getNRPDDir("/capes/bbb/Q8-Testv2-eeprom.bin"), image);
    writeFile(getNRPDDir("/capes/bbb/Q8-Test-eeprom.bin"), "not this one");
    writeFile(getNRPMediaDir("/config/co-bbbStrings.json"),
              R"({"channelOutputs":[{"type":"BBB48String","subType":"Q8-Test","enabled":1,"pinoutVersion":"2.x"}]})");

    EXPECT_EQ(cape.initCape(true), 1);
    EXPECT_EQ(readFile(getNRPMediaDir("/config/cape-eeprom.bin")), image);
    EXPECT_EQ(readFile(getNRPMediaDir("/settings")), "keep = \"1\"\nupgraded = \"yes\"\n");
    EXPECT_TRUE(fs::exists(getNRPMediaDir("/tmp/cape-info.json")));
}

TEST_F(CapeUtilsTest, ADisabledOrUnknownOldConfigurationInstallsNothing) {
    CONFIG_EEPROM_UPGRADE_MAP["BBB48String:Q8-Test"] = "Q8-Test";
    // The image is in place, so only the configuration can prevent the install: the first is
    // mapped but disabled, the second enabled but has no entry for "BBB48String:Other".
    writeFile(getNRPDDir("/capes/bbb/Q8-Test-eeprom.bin"), capeImage(description()));
    for (const char* outputs : { R"([{"type":"BBB48String","subType":"Q8-Test","enabled":0}])",
                                 R"([{"type":"BBB48String","subType":"Other","enabled":1}])" }) {
        writeFile(getNRPMediaDir("/config/co-bbbStrings.json"), std::string("{\"channelOutputs\":") + outputs + "}");
        // An instance keeps its first detection, so each configuration needs a new one.
        CapeUtils fresh;
        EXPECT_EQ(fresh.initCape(true), 0) << outputs;
        EXPECT_FALSE(fs::exists(getNRPMediaDir("/config/cape-eeprom.bin"))) << outputs;
    }
}

TEST_F(CapeUtilsTest, LayoutsThatAreNoObjectsAreRefused) {
    writeFile(getNRPMediaDir("/config/cape-eeprom.bin"),
              capeImage(description() + archiveRecord("strings/list.json", "[1, 2]")));
    writeFile(getNRPDDir("/capes/bbb/strings/installed.json"), "\"text\"");

    Json::Value layout;
    EXPECT_FALSE(cape.getStringConfig("list", layout));
    EXPECT_FALSE(cape.getStringConfig("installed", layout));
    // Both layouts are valid JSON, an array and a string. Refusing one as a layout does not stop
    // getFile from returning its bytes.
    std::vector<uint8_t> kept = cape.getFile("/tmp/strings/list.json");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "[1, 2]");
}

TEST_F(CapeUtilsTest, ATypeConfusedDescriptionStillServesTheCapeFiles) {
    // The first text is no object at all; the second is one whose members have the wrong types.
    // The file record behind the description shows that the rest of the image is still read.
    for (const char* text : { "[1]", R"({"id":{},"removeSettings":[{}],"copyFiles":["x"],"bootConfig":"x"})" }) {
        writeFile(getNRPMediaDir("/config/cape-eeprom.bin"),
                  capeImage(fileRecord("tmp/cape-info.json", text) + fileRecord("tmp/other.txt", "bytes")));
        CapeUtils fresh;
        EXPECT_TRUE(fresh.hasFile("/tmp/other.txt")) << text;
        EXPECT_TRUE(fresh.hasFile("/tmp/cape-info.json")) << text;
    }
    EXPECT_EQ(readFile(getNRPMediaDir("/settings")), "keep = \"1\"\n");
}
