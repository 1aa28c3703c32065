// The X11 panel-wall preview: the wall sets the channels, the gamma curve
// and its defaults, panels shown as their own native pictures, sub-matrices
// taken from the whole channel buffer, and layouts it cannot show.

#include "channeloutput/X11PanelMatrix.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sequence.h"
#include "channeloutput/XServerFixture.h"
#include "common.h"

namespace {

// A bare key without the enclosing braces, because Start() splices it into the object it builds.
// It must stay last in any text it is joined to, since it ends without a comma. No size is given,
// so the panel is 32 x 16: 1536 channels.
constexpr const char* ONE_PANEL = R"("panels": [{"outputNumber": 0, "panelNumber": 0, "orientation": "N",
                                                 "xOffset": 0, "yOffset": 0}])";

class X11PanelMatrixTest : public XServerFixture {
protected:
    void TearDown() override {
        // A test may end before Start() has made an output, hence the check. The output is closed
        // and destroyed before the fixture's own teardown runs.
        if (output)
            output->Close();
        output.reset();
        XServerFixture::TearDown();
    }

    // Returns what Init answers, so refusals can be tested as well as successes. `keys` must be
    // non-empty and have no trailing comma, or the JSON does not parse.
    int Start(const std::string& keys, unsigned int start = 0) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(R"({"type": "LEDPanelMatrix", "subType": "X11PanelMatrix", )" + keys + "}",
                                       config));
        // The count of 7 is deliberately unlike any wall's size: ranges of 1536 channels can then
        // only come from the panel layout.
        output = std::make_unique<X11PanelMatrixOutput>(start, 7);
        return output->Init(config);
    }

    std::vector<std::pair<int, int>> Ranges() {
        std::vector<std::pair<int, int>> ranges;
        output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
        return ranges;
    }

    // Window pixel (x, y) as red, green, blue.
    std::vector<int> Shown(int x, int y) const {
        // A window pixel takes four bytes, stored blue first, so the colours are read back in
        // reverse.
        const uint8_t* p = output->window().windowRow(y) + 4 * x;
        return { p[2], p[1], p[0] };
    }

    std::unique_ptr<X11PanelMatrixOutput> output;
};

TEST_F(X11PanelMatrixTest, OnePanelSetsTheChannelsAndShowsThroughTheDefaultGamma) {
    ASSERT_EQ(Start(ONE_PANEL, 30), 1);
    EXPECT_EQ(Ranges(), (std::vector<std::pair<int, int>>{ { 30, 30 + 1535 } }));
    std::vector<uint8_t> frame(1536, 0);
    const uint8_t first[] = { 128, 64, 255 };
    std::copy(std::begin(first), std::end(first), frame.begin());
    // Channel 1535 is the blue of the last pixel: (15 * 32 + 31) * 3 + 2.
    frame[1535] = 200;
    EXPECT_EQ(output->RawSendData(frame.data()), 1536);
    // With no scale given, each wall pixel is a 10 x 10 square; these are two opposite corners of
    // the first. Gamma 2.2 turns 128 into 255 * (128 / 255)^2.2, about 56, and 64 into about 12,
    // while 255 stays as it is.
    for (int k : { 0, 9 })
        EXPECT_EQ(Shown(k, 9 - k), (std::vector<int>{ 56, 12, 255 }));
    EXPECT_EQ(Shown(10, 0), (std::vector<int>{ 0, 0, 0 }));
    EXPECT_EQ(Shown(319, 159), (std::vector<int>{ 0, 0, 149 }));
}

TEST_F(X11PanelMatrixTest, GammaOutsideItsRangeOrAbsentIsTwoPointTwo) {
    // Each fragment carries its own trailing comma so that it can stand before ONE_PANEL, and the
    // empty one leaves the key out. Gamma is taken as a string or as a number. A value below 1
    // brightens: at 0.5, 64 becomes 255 * sqrt(64 / 255), about 128.
    const std::pair<const char*, std::vector<int>> cases[] = {
        // Shown values of channel values 0, 64, 128 and 255.
        { R"("gamma": "1.0",)", { 0, 64, 128, 255 } },
        { R"("gamma": 1,)", { 0, 64, 128, 255 } },
        { R"("gamma": "0",)", { 0, 12, 56, 255 } },
        { R"("gamma": 100,)", { 0, 12, 56, 255 } },
        { R"("gamma": "2.2",)", { 0, 12, 56, 255 } },
        { "", { 0, 12, 56, 255 } },
        { R"("gamma": "0.5",)", { 0, 128, 181, 255 } },
    };
    for (const auto& [gamma, shown] : cases) {
        SCOPED_TRACE(gamma);
        ASSERT_EQ(Start(gamma + std::string(ONE_PANEL)), 1) << LogText();
        std::vector<uint8_t> frame(1536, 0);
        const uint8_t values[] = { 0, 64, 128, 255 };
        for (int pixel = 0; pixel < 4; ++pixel)
            frame[pixel * 3] = values[pixel];
        output->RawSendData(frame.data());
        std::vector<int> reds;
        // Only red is set, and pixel n starts at window column 10 * n.
        for (int pixel = 0; pixel < 4; ++pixel)
            reds.push_back(Shown(pixel * 10, 0)[0]);
        EXPECT_EQ(reds, shown);
        // The next round's Start() replaces this output, so it is closed first.
        output->Close();
    }
}

TEST_F(X11PanelMatrixTest, APanelHungUpsideDownShowsItsOwnPictureTurnedHalfRound) {
    ASSERT_EQ(Start(R"("gamma": 1, "scale": 1, "panels": [{"outputNumber": 0, "panelNumber": 0, "orientation": "U",
                                                         "xOffset": 0, "yOffset": 0}])"),
              1);
    std::vector<uint8_t> frame(1536, 0);
    // The wall's top-left pixel red, and the pixel right of it green.
    frame[0] = 255;
    // Channel 4 is the green of the second pixel, whose channels are 3 to 5.
    frame[4] = 255;
    output->RawSendData(frame.data());
    // A half turn takes wall pixel (x, y) to (31 - x, 15 - y), so (0, 0) lands at (31, 15) and (1,
    // 0) at (30, 15). Scale 1 makes window and wall coordinates the same.
    EXPECT_EQ(Shown(31, 15), (std::vector<int>{ 255, 0, 0 }));
    EXPECT_EQ(Shown(30, 15), (std::vector<int>{ 0, 255, 0 }));
    EXPECT_EQ(Shown(0, 0), (std::vector<int>{ 0, 0, 0 }));
}

TEST_F(X11PanelMatrixTest, TurnedPanelsReachingPastTheWallAreCutAtItsEdge) {
    // An "L" panel takes 16 x 32 of the wall, but its native rows are 32 wide.
    ASSERT_EQ(Start(R"("gamma": 1, "scale": 2, "panels": [{"outputNumber": 0, "panelNumber": 0, "orientation": "L",
                                                         "xOffset": 0, "yOffset": 0}])"),
              1);
    EXPECT_EQ(Ranges(), (std::vector<std::pair<int, int>>{ { 0, 1535 } }));
    std::vector<uint8_t> frame(1536, 99);
    EXPECT_EQ(output->RawSendData(frame.data()), 1536);
    // At scale 2 the 16-wide wall gives a window 32 pixels across, while a native row would need
    // 64. Column 31 is the last that fits, and row 31 belongs to the last of the 16 native rows.
    EXPECT_EQ(Shown(31, 31), (std::vector<int>{ 99, 99, 99 }));
}

TEST_F(X11PanelMatrixTest, SubMatricesComeFromTheWholeChannelBuffer) {
    // A 2 x 1 rectangle whose channels lie far past the wall's own.
    ASSERT_EQ(Start(R"("gamma": 1, "subMatrices": [{"enabled": 1, "startChannel": 50001, "width": 2, "height": 1,
                                                    "xOffset": 3, "yOffset": 0}],)" +
                        std::string(ONE_PANEL),
                    100),
              1);
    std::vector<std::pair<int, int>> ranges = Ranges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges[0], std::make_pair(100, 100 + 1535));
    // startChannel counts from 1 and the ranges from 0, so 50001 with 2 x 1 x 3 channels becomes
    // 50000 to 50005. The range is searched for because only the wall's own is expected at a fixed
    // place.
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), std::make_pair(50000, 50005)), ranges.end());

    std::vector<uint8_t> buffer(Sequence::CHANNEL_BUFFER_SIZE, 0);
    const uint8_t source[] = { 1, 2, 3, 4, 5, 6 };
    std::copy(std::begin(source), std::end(source), buffer.begin() + 50000);
    // PrepData has to come first: it is given the whole buffer, whereas the copy sent below holds
    // channels 100 to 1635 and cannot reach 50000.
    output->PrepData(buffer.data());
    // The sender thread sees only the output's own range.
    std::vector<uint8_t> copy(buffer.begin() + 100, buffer.begin() + 100 + 1536);
    output->RawSendData(copy.data());
    // An xOffset of 3 at scale 10 starts the rectangle at window column 30; column 20 is the wall
    // pixel just left of it and stays dark.
    EXPECT_EQ(Shown(30, 0), (std::vector<int>{ 1, 2, 3 }));
    EXPECT_EQ(Shown(40, 0), (std::vector<int>{ 4, 5, 6 }));
    EXPECT_EQ(Shown(20, 0), (std::vector<int>{ 0, 0, 0 }));
}

TEST_F(X11PanelMatrixTest, LayoutsItCannotShowFailInit) {
    // A scale of 0 is refused, while leaving the key out gives 10, as the empty wall's message
    // shows. The messages differ in size or scale, so a line logged by one case cannot satisfy
    // another.
    const std::pair<std::string, const char*> cases[] = {
        { R"("scale": 0, )" + std::string(ONE_PANEL), "a 32x16 panel wall at scale 0 cannot be shown" },
        { R"("panels": [])", "a 0x0 panel wall at scale 10 cannot be shown" },
        { R"("scale": 300, )" + std::string(ONE_PANEL), "a 32x16 panel wall at scale 300 cannot be shown" },
    };
    for (const auto& [keys, message] : cases) {
        SCOPED_TRACE(keys);
        EXPECT_EQ(Start(keys), 0);
        EXPECT_TRUE(logged(message));
    }
    setenv("DISPLAY", ":9", 1);
    // This layout starts in the first test, so the display name is what makes Init fail here.
    EXPECT_EQ(Start(ONE_PANEL), 0);
    EXPECT_TRUE(logged("Unable to connect to X Server: :9\n"));
}

} // namespace
