// Tests of overlay models and sub-models: node maps, the bounds every map and
// copy keeps, the shared-memory data block and overlay buffer, and saving
// a model as an image (run from a temporary installation root).

#include "overlays/PixelOverlayModel.h"

#include <Magick++.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/PixelOverlayModelSub.h"

namespace {

using namespace overlaytest;
// This is the node map entry for a colour of a cell that has no channel behind it.
constexpr uint32_t NONE = PixelOverlayModel::NO_CHANNEL;

// One configuration with the grid it must produce, plus the three node map entries expected for
// the cell at x, y.
struct MapCase {
    const char* what;
    Json::Value config;
    int width, height, channels;
    int x, y;
    std::vector<uint32_t> entries;
};

// The configuration is taken by value, so the caller's copy stays unchanged and calls can be
// nested or reused for several cases.
Json::Value withKey(Json::Value config, const char* key, const Json::Value& value) {
    config[key] = value;
    return config;
}

class PixelOverlayModelTest : public OverlayFixture {
protected:
    // GraphicsMagick has to be initialised before it is used, and once for the whole suite is
    // enough.
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }
};

TEST_F(PixelOverlayModelTest, NodeMapsFollowOrientationCornerStrandsAndCustomCells) {
    // Semicolons separate rows and commas separate cells, giving a 2 x 2 grid. Cells hold node
    // numbers counted from 0, so the 2 at column 0, row 1 maps to channels 6 to 8.
    Json::Value custom = withKey(channelModel("custom", 1, 12, 1, 1, "custom"), "data", "0,1;2,-1");
    Json::Value onePerNode = withKey(channelModel("one", 1, 10), "ChannelCountPerNode", 1);
    // In the first case 510 channels are 170 RGB nodes in 2 rows of 85, so cell 0,1 starts at 85 *
    // 3 = 255. From the bottom corner that row comes first and starts at 0. With two strands on
    // one string the second runs backwards, so its left cell is the last node, 169, at 507.
    // Vertically, 20 nodes make two columns of 10, and the second column starts at 30.
    const MapCase cases[] = {
        { "horizontal TL", channelModel("h", 1, 510, 2, 1), 85, 2, 510, 0, 1, { 255, 256, 257 } },
        { "horizontal BL", channelModel("h", 1, 510, 2, 1, "horizontal", "BL"), 85, 2, 510, 0, 1, { 0, 1, 2 } },
        { "zig-zag strands", channelModel("h", 1, 510, 1, 2), 85, 2, 510, 0, 1, { 507, 508, 509 } },
        { "vertical TL", channelModel("v", 1, 60, 2, 1, "vertical"), 2, 10, 60, 1, 0, { 30, 31, 32 } },
        { "custom cell", custom, 2, 2, 12, 0, 1, { 6, 7, 8 } },
        { "custom -1 maps nothing", custom, 2, 2, 12, 1, 1, { NONE, NONE, NONE } },
        { "custom without data", channelModel("c", 1, 6, 1, 1, "C"), 1, 2, 6, 0, 1, { NONE, NONE, NONE } },
        { "one channel per node", onePerNode, 10, 1, 10, 3, 0, { 3, NONE, NONE } },
        { "0 strands as 1", channelModel("s", 1, 12, 2, 0), 4, 1, 12, 1, 0, { 3, 4, 5 } },
        { "1-letter corner", channelModel("k", 1, 6, 1, 1, "horizontal", "T"), 2, 1, 6, 0, 0, { 3, 4, 5 } },
        { "sub at pixel size 2", withKey(gridModel("s", "Sub", 64, 32), "PixelSize", 2), 32, 16, 1536, 1, 1,
          { 99, 100, 101 } },
        { "FB at pixel size 2", withKey(gridModel("f", "FB", 64, 32), "PixelSize", 2), 32, 16, 1536, 0, 0,
          { 0, 1, 2 } },
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.what);
        PixelOverlayModel model(c.config);
        ASSERT_TRUE(model.isValid());
        EXPECT_EQ(model.getWidth(), c.width);
        EXPECT_EQ(model.getHeight(), c.height);
        EXPECT_EQ(model.getChannelCount(), c.channels);
        // The map has three entries per cell even for nodes of one channel, whose second and third
        // entries are NONE. The assertion also guards the indexing below.
        ASSERT_EQ(model.getNodeMap().size(), size_t(c.width) * c.height * 3);
        // Cells are stored row by row: cell 1,1 of a 32-wide grid is at (32 + 1) * 3 = 99.
        size_t at = (size_t(c.y) * c.width + c.x) * 3;
        EXPECT_EQ(std::vector<uint32_t>(model.getNodeMap().begin() + at, model.getNodeMap().begin() + at + 3),
                  c.entries);
    }

    // Models that are not channel blocks are rewritten as horizontal blocks from channel 0.
    PixelOverlayModel sub(withKey(gridModel("s", "Sub", 64, 32), "PixelSize", 2));
    Json::Value json;
    sub.toJson(json);
    EXPECT_EQ(json["StartChannel"], 0);
    EXPECT_EQ(json["ChannelCount"], 1536);
    EXPECT_EQ(json["Orientation"], "horizontal");
    EXPECT_EQ(json["StartCorner"], "TL");
    // Each grid row counts as one string, and 32 * 16 * 3 gives the 1536 channels.
    EXPECT_EQ(json["StringCount"], 16);
    EXPECT_EQ(json["StrandsPerString"], 1);
    EXPECT_EQ(sub.getStartChannel(), 0);
}

TEST_F(PixelOverlayModelTest, ModelsOutsideTheChannelBufferOrWithoutPixelsAreRefused) {
    // Start channels count from 1, so a block ends at start + count - 1: 8388607 with 6 channels
    // would end at 8388612, beyond the last channel, 8388608. The 100000 x 100000 rows multiply to
    // more than 32 bits hold, and a 4096 x 4096 grid needs over 50 million channels.
    const std::pair<const char*, Json::Value> refused[] = {
        { "no start channel", withKey(channelModel("r", 1, 3), "StartChannel", Json::Value()) },
        { "start channel 0", channelModel("r", 0, 3) },
        { "past the buffer's end", channelModel("r", 8388607, 6) },
        { "no channels", channelModel("r", 1, 0) },
        { "rows beyond the buffer", channelModel("r", 1, 3, 100000, 100000) },
        { "pixel size 0", withKey(gridModel("r", "Sub", 4, 4), "PixelSize", 0) },
        { "no width", gridModel("r", "Sub", 0, 4) },
        { "grid beyond the buffer", gridModel("r", "Sub", 4096, 4096) },
        { "count of the wrong type", withKey(channelModel("r", 1, 3), "ChannelCount", "lots") },
    };
    for (const auto& [what, config] : refused) {
        SCOPED_TRACE(what);
        // Construction must succeed even for a value of the wrong type. A refusal is reported
        // through isValid(), not by an exception.
        PixelOverlayModel model(config);
        EXPECT_FALSE(model.isValid());
    }
    // Channels 8388606 to 8388608 fit exactly, which pins the limit from the inside.
    EXPECT_TRUE(PixelOverlayModel(channelModel("r", 8388606, 3)).isValid()) << "the last three channels";
}

TEST_F(PixelOverlayModelTest, CustomCellsThatNameNoNodeMapNothing) {
    // The 27 channels hold nodes 0 to 8. The cells try text, a number too large for 32 bits, a
    // node far past the block, a number with stray characters, and the first node past the end.
    Json::Value config = withKey(channelModel("c", 1, 27, 1, 1, "custom"), "data", "abc,99999999999,8388617, 2x,9");
    PixelOverlayModel model(config);
    ASSERT_TRUE(model.isValid());
    ASSERT_EQ(model.getWidth(), 5);
    const std::vector<uint32_t>& map = model.getNodeMap();
    for (int x = 0; x < 3; x++)
        EXPECT_EQ(map[x * 3], NONE) << "cell " << x;
    // Cell 3 starts at entry 9, and node 2 starts at channel 2 * 3 = 6.
    EXPECT_EQ(map[9], 6u) << "leading blank, digits up to the first other character";
    EXPECT_EQ(map[12], NONE) << "node 9 lies past the 27 channels";
}

TEST_F(PixelOverlayModelTest, CopiesStayInsideTheModelAndTheGrid) {
    // Four channels: TransparentRGB's last group has one channel.
    PixelOverlayModel model(withKey(channelModel("t", 11, 4), "ChannelCountPerNode", 1));
    ASSERT_TRUE(model.isValid());
    memset(model.getData(), 7, 4);
    std::vector<uint8_t> channels(64, 0xEE);
    PluginLoaded beneath;
    model.setState(PixelOverlayState::TransparentRGB);
    model.doOverlay(channels.data());
    model.setState(PixelOverlayState::Disabled);
    EXPECT_EQ(std::vector<uint8_t>(channels.begin() + 10, channels.begin() + 14), std::vector<uint8_t>(4, 7));
    // The untouched neighbours show that the short last group is neither widened to three channels
    // nor shifted.
    EXPECT_EQ(channels[9], 0xEE);
    EXPECT_EQ(channels[14], 0xEE);

    // A child region reaching past the grid is clipped to it.
    std::fill(channels.begin(), channels.end(), 0xEE);
    // On this 4 x 1 grid the region from -3,-2 covers every pixel, so after clipping all four
    // channels are copied.
    model.setChildState("wide", PixelOverlayState::Enabled, -3, -2, 100, 50);
    // The pointer is to the model's own first channel, whereas doOverlay takes the start of the
    // whole buffer and adds the offset itself. The model is disabled here, so the copy comes from
    // the child's state alone.
    EXPECT_TRUE(model.flushChildren(channels.data() + 10));
    model.setChildState("wide", PixelOverlayState::Disabled, 0, 0, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(channels.begin() + 10, channels.begin() + 14), std::vector<uint8_t>(4, 7));
    EXPECT_EQ(channels[14], 0xEE);
    // With its only child disabled there is nothing left to copy, and the result says so.
    EXPECT_FALSE(model.flushChildren(channels.data()));
}

TEST_F(PixelOverlayModelTest, RegionWritesFollowTheirStateAndRefuseRegionsOutsideTheGrid) {
    PixelOverlayModel model(channelModel("r", 1, 12, 1, 1));
    ASSERT_EQ(model.getWidth(), 4);
    model.fillData(9, 9, 9);
    // The first pixel has a zero only in green and the second is all zero, which is what tells the
    // two transparent states apart.
    const uint8_t pixels[] = { 1, 0, 3, 0, 0, 0 };
    // The region covers bytes 3 to 8. Transparent skips each zero channel, so green keeps its 9.
    // TransparentRGB skips a pixel only if all three are zero, so the first pixel is written
    // whole. Disabled writes nothing.
    struct {
        PixelOverlayState state;
        std::vector<uint8_t> expected;
    } cases[] = {
        { PixelOverlayState::Enabled, { 9, 9, 9, 1, 0, 3, 0, 0, 0, 9, 9, 9 } },
        { PixelOverlayState::Transparent, { 9, 9, 9, 1, 9, 3, 9, 9, 9, 9, 9, 9 } },
        { PixelOverlayState::TransparentRGB, { 9, 9, 9, 1, 0, 3, 9, 9, 9, 9, 9, 9 } },
        { PixelOverlayState::Disabled, std::vector<uint8_t>(12, 9) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        // Each state must start from the same background, or the previous case's bytes would show
        // through.
        model.fillData(9, 9, 9);
        model.setData(pixels, 1, 0, 2, 1, c.state);
        EXPECT_EQ(std::vector<uint8_t>(model.getData(), model.getData() + 12), c.expected);
    }
    model.fillData(9, 9, 9);
    // Columns 3 and 4 are asked for and only 3 exists. Unlike a child region, this one is refused
    // whole, so even the column inside the grid stays 9.
    model.setData(pixels, 3, 0, 2, 1, PixelOverlayState::Enabled);
    model.setData(pixels, -1, 0, 1, 1, PixelOverlayState::Enabled);
    EXPECT_EQ(std::vector<uint8_t>(model.getData(), model.getData() + 12), std::vector<uint8_t>(12, 9));
    EXPECT_TRUE(logged("Error: region is out of bounds, model is 4x1, region is 2x1 @ 3,0"));
}

TEST_F(PixelOverlayModelTest, DataJsonListsValuesOrRunsAndOneChannelNodesReportZero) {
    PixelOverlayModel model(withKey(channelModel("j", 1, 4), "ChannelCountPerNode", 1));
    // Each node has room for one value, so only the 5 is stored and the other two are dropped.
    model.fillData(5, 6, 7);
    Json::Value plain(Json::arrayValue);
    model.getDataJson(plain, false);
    Json::Value expected(Json::arrayValue);
    for (int i = 0; i < 4; i++)
        for (int v : { 5, 0, 0 })
            expected.append(v);
    EXPECT_EQ(plain, expected);

    Json::Value runs(Json::arrayValue);
    model.getDataJson(runs, true);
    // A run is a count followed by its colour: four pixels of 5,0,0.
    EXPECT_EQ(SaveJsonToString(runs, ""), "[4,5,0,0]");
    model.setPixelValue(3, 0, 1, 2, 3);
    Json::Value twoRuns(Json::arrayValue);
    model.getDataJson(twoRuns, true);
    // Changing the last node splits the run into three pixels of 5,0,0 and one of 1,0,0.
    EXPECT_EQ(SaveJsonToString(twoRuns, ""), "[3,5,0,0,1,1,0,0]");
}

TEST_F(PixelOverlayModelTest, DataBlockIsTheSharedObjectAndGoesWithTheModel) {
    // A slash cannot stand inside a shared-memory object's name, so the model must appear under
    // a_b.
    Json::Value config = channelModel("a/b", 1, 6);
    std::string name = uniqueName("a_b");
    {
        // The inner scope destroys the model, so the checks after it see what its destructor
        // leaves behind.
        PixelOverlayModel model(config);
        EXPECT_EQ(model.getName(), name);
        model.setPixelValue(1, 0, 10, 20, 30);
        EXPECT_EQ(fileBytes(dataObject(name)), (std::vector<uint8_t>{ 0, 0, 0, 10, 20, 30 }));
        model.setPixelValue(2, 0, 1, 1, 1); // outside the grid
        EXPECT_EQ(fileBytes(dataObject(name)).size(), 6u);

        // The call is made for its effect: the overlay buffer's object comes into being when the
        // buffer is first asked for.
        model.getOverlayBuffer();
        std::vector<uint8_t> buffer = fileBytes(bufferObject(name));
        // Two pixels of three bytes follow a 16-byte header, 22 bytes in all.
        ASSERT_EQ(buffer.size(), 2u * 1 * 3 + 16);
        // The header begins with width and height as 32-bit integers, and the third is 0 in a new
        // buffer. Copying them out avoids reading integers through a byte pointer.
        int32_t header[3];
        memcpy(header, buffer.data(), sizeof(header));
        EXPECT_EQ(header[0], 2);
        EXPECT_EQ(header[1], 1);
        EXPECT_EQ(header[2], 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dataObject(name)));
    // The model removes both objects, the buffer's as well as the data block's.
    EXPECT_FALSE(std::filesystem::exists(bufferObject(name)));
}

TEST_F(PixelOverlayModelTest, ObjectThatCannotBeOpenedGivesZeroedPrivateMemory) {
    // No shared-memory object may have a name this long.
    PixelOverlayModel model(channelModel(std::string(300, 'n'), 1, 6));
    ASSERT_TRUE(model.isValid());
    EXPECT_EQ(std::vector<uint8_t>(model.getData(), model.getData() + 6), std::vector<uint8_t>(6, 0));
    // Only the start of the object's name is matched, since the rest is the 300 letters.
    EXPECT_TRUE(logged("Could not create shared memory block for /NRP-Model-Data-"));
    model.fill(1, 2, 3);
    // The overlay buffer's name is just as long, so asking for it must not crash or disturb the
    // data block.
    model.getOverlayBuffer();
    // Byte 5 is the blue of the second and last pixel, so the fill reached the end of the private
    // block.
    EXPECT_EQ(model.getData()[5], 3);
}

TEST_F(PixelOverlayModelTest, ClearLeavesAnUnmappedBufferAloneAndMappingDropsEarlierPixels) {
    PixelOverlayModel cleared(channelModel("m1", 1, 6));
    cleared.fillData(4, 4, 4);
    cleared.clear();
    EXPECT_EQ(std::vector<uint8_t>(cleared.getData(), cleared.getData() + 6), std::vector<uint8_t>(6, 0));
    // clear() zeroes the data without creating the overlay buffer as a side effect.
    EXPECT_FALSE(std::filesystem::exists(bufferObject(cleared.getName())));

    std::string name = uniqueName("m2");
    // This is a leftover object of exactly the size the model needs, 16 header bytes and 6 pixel
    // bytes, all nonzero. It must exist before the model maps it.
    std::ofstream(bufferObject(name), std::ios::binary) << std::string(22, '\x7f');
    PixelOverlayModel mapped(channelModel("m2", 1, 6));
    int r, g, b;
    mapped.getOverlayPixelValue(1, 0, r, g, b);
    EXPECT_EQ(r + g + b, 0);
    // The leftover header bytes would read as a set dirty flag if mapping kept them.
    EXPECT_FALSE(mapped.overlayBufferIsDirty());
    mapped.getOverlayPixelValue(5, 0, r, g, b);
    EXPECT_EQ(r + g + b, 0) << "outside the grid";
}

TEST_F(PixelOverlayModelTest, DisablingWaitsOnlyBrieflyForAFlushThatNeverComes) {
    PixelOverlayModel model(channelModel("w", 1, 6));
    model.setState(PixelOverlayState::Enabled);
    // The buffer is marked as waiting to be flushed, and nothing in this test flushes it, so
    // disabling has to run into its own time limit.
    model.setOverlayBufferDirty(true);
    auto start = std::chrono::steady_clock::now();
    model.setState(PixelOverlayState::Disabled);
    // It gives up rather than waiting on: a bound no loaded machine reaches.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Giving up on the flush must still complete the change of state.
    EXPECT_EQ(model.getState(), PixelOverlayState::Disabled);
}

TEST_F(PixelOverlayModelTest, ScaledImagesTakeTheNearestSample) {
    PixelOverlayModel model(channelModel("sc", 1, 6, 1, 1));
    // A 4 x 1 image onto 2 x 1: source columns 0 and 2.
    const uint8_t image[] = { 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4 };
    // Column x of the model reads source column x * 4 / 2, with no blending: a mean of neighbours
    // would not give 1 and 3.
    model.setScaledData(image, 4, 1);
    EXPECT_EQ(std::vector<uint8_t>(model.getData(), model.getData() + 6), (std::vector<uint8_t>{ 1, 1, 1, 3, 3, 3 }));
    // The overlay buffer has its own scaling call, which must pick the same samples.
    model.setOverlayBufferScaledData(image, 4, 1);
    int r, g, b;
    model.getOverlayPixelValue(1, 0, r, g, b);
    EXPECT_EQ(r, 3);
}

TEST_F(PixelOverlayModelTest, SavedImageHasTheModelsSizeAndBadNamesWriteNothing) {
    // Ten nodes on two strings make the 5 x 2 grid that the image must have.
    PixelOverlayModel model(channelModel("img", 1, 30, 2, 1));
    model.fillData(255, 0, 0);
    std::filesystem::create_directories(getNRPMediaDir("/images"));
    model.saveOverlayAsImage("saved.png");
    std::string path = getNRPMediaDir("/images/saved.png");
    ASSERT_TRUE(std::filesystem::exists(path));
    // The file is read back by a separate program, so its size and format are judged from the
    // bytes written and not from the model.
    std::string command = "gm identify -format '%w %h %m' '" + path + "'";
    FILE* identify = popen(command.c_str(), "r");
    ASSERT_NE(identify, nullptr);
    char answer[64] = {};
    fgets(answer, sizeof(answer), identify);
    pclose(identify);
    EXPECT_EQ(std::string(answer), "5 2 PNG\n");

    // These names try to leave the directory, contain a separator or double dot, ask for a format
    // that is not accepted, or have no extension.
    for (const char* bad : { "../escape.png", "sub/dir.png", "..png", "text.txt", "ps:cmd.ps", "noextension",
                             "mvg:x.svg" }) {
        model.saveOverlayAsImage(bad);
    }
    // A coder prefix is part of the file name; the extension gives the format.
    model.saveOverlayAsImage("gif:trick.png");
    // The whole directory is compared, so a file written under a name nobody expected fails the
    // test too.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(getNRPMediaDir("/images")))
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{ "saved.png", "gif:trick.png" }));
    // A PNG file starts with one non-text byte and then the letters PNG. In a GIF file the second
    // byte would be I.
    EXPECT_EQ(fileBytes(getNRPMediaDir("/images/gif:trick.png")).at(1), 'P');
    // The directory listing cannot show a file written one level up, so that place is checked
    // separately.
    EXPECT_FALSE(std::filesystem::exists(getNRPMediaDir("/escape.png")));
    std::filesystem::remove_all(getNRPMediaDir("/images"));
}

TEST_F(PixelOverlayModelTest, SubModelWritesItsRectangleIntoTheParent) {
    // The 64 * 32 * 3 channels on 32 strings give a parent of 64 columns and 32 rows.
    PixelOverlayModel* parent = add(channelModel("parent", 1, 64 * 32 * 3, 32));
    ASSERT_NE(parent, nullptr);
    Json::Value config = gridModel("child", "Sub", 10, 5);
    config["Parent"] = parent->getName();
    config["XOffset"] = 20;
    config["YOffset"] = 3;
    auto* sub = dynamic_cast<PixelOverlayModelSub*>(add(config));
    ASSERT_NE(sub, nullptr);
    // A blue background lets the loop tell pixels the child replaced, where blue becomes 0, from
    // those it must leave at 9.
    parent->fillData(0, 0, 9);
    sub->setState(PixelOverlayState::Enabled);
    sub->fill(255, 0, 0);
    sub->doOverlay(frame.data());
    int red = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++) {
            const uint8_t* pixel = parent->getData() + (y * 64 + x) * 3;
            // The child covers columns 20 to 29 and rows 3 to 7, which is 10 * 5 = 50 pixels.
            bool inside = x >= 20 && x < 30 && y >= 3 && y < 8;
            red += pixel[0] == 255;
            ASSERT_EQ(pixel[2], inside ? 0 : 9) << x << "," << y;
        }
    // The loop checks only blue. The count of red pixels shows that the rectangle was really
    // filled.
    EXPECT_EQ(red, 50);

    // Transparent black changes nothing.
    sub->setState(PixelOverlayState::Transparent);
    sub->fill(0, 0, 0);
    parent->fillData(0, 0, 9);
    sub->doOverlay(frame.data());
    // This is the blue byte of the rectangle's first pixel, at column 20 of row 3.
    EXPECT_EQ(parent->getData()[(3 * 64 + 20) * 3 + 2], 9);
    sub->setState(PixelOverlayState::Disabled);
}

TEST_F(PixelOverlayModelTest, SubModelOfOneChannelPerNodeHandsItsParentRGBPixels) {
    PixelOverlayModel* parent = add(channelModel("rgbparent", 1, 6));
    Json::Value config = withKey(gridModel("single", "Sub", 2, 1), "ChannelCountPerNode", 1);
    config["Parent"] = parent->getName();
    PixelOverlayModel* sub = add(config);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->getChannelCount(), 2);
    sub->setState(PixelOverlayState::Enabled);
    // Of the three values only the 7 has a channel in the child.
    sub->setPixelValue(1, 0, 7, 8, 9);
    sub->doOverlay(frame.data());
    // The parent stores three channels per pixel, so the child's single value is widened to 7,0,0
    // at bytes 3 to 5. Copying the child's two bytes directly would have put the 7 in the first
    // pixel.
    EXPECT_EQ(std::vector<uint8_t>(parent->getData(), parent->getData() + 6), (std::vector<uint8_t>{ 0, 0, 0, 7, 0, 0 }));
    sub->setState(PixelOverlayState::Disabled);
}

TEST_F(PixelOverlayModelTest, SubModelWithoutParentLogsAndNeverWrites) {
    Json::Value config = gridModel("orphan", "Sub", 2, 2);
    config["Parent"] = uniqueName("nobody");
    auto* sub = dynamic_cast<PixelOverlayModelSub*>(add(config));
    // The missing parent does not stop the model from being created. It matters only once the
    // model is used.
    ASSERT_NE(sub, nullptr);
    uint8_t rgb[12] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
    sub->setData(rgb);
    // The data was refused outright: the model's own block stays zero as well.
    EXPECT_EQ(sub->getData()[0], 0);
    EXPECT_FALSE(sub->foundParent());
    EXPECT_TRUE(logged("Unable to find parent"));
}

} // namespace
