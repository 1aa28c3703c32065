// Tests of the output processors: each one's effect on a channel buffer as
// made from its JSON object, the ranges they report, the refusal of any that
// would reach outside the buffer, and the processor list.

#include "channeloutput/processors/OutputProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/processors/RemapOutputProcessor.h"
#include "common.h"
#include "log.h"
#include "support/TestFiles.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Range = std::pair<int, int>;

// The JSON numbers channels from 1, while the buffer and the reported ranges count from 0, so
// channel 10 is index 9. Processors from make belong to the calling test and are not added to the
// list; only the tests that load or add to the list use it as one.
class OutputProcessorTest : public LoggedTest {
protected:
    // A processor made by the factory from its JSON text, or null.
    std::unique_ptr<OutputProcessor> make(const std::string& json) {
        return std::unique_ptr<OutputProcessor>(list.create(LoadJsonFromString(json)));
    }

    // The first channels of a whole channel buffer after one pass of `json`.
    Bytes apply(const std::string& json, const Bytes& before) {
        auto processor = make(json);
        // This is an EXPECT because an ASSERT cannot be used in a function that returns a value.
        // The empty result then avoids the null pointer, and the caller's comparison fails as
        // well.
        EXPECT_TRUE(processor) << LogText();
        if (!processor)
            return {};
        std::fill(buffer.begin(), buffer.begin() + 512, 0);  // the cases touch only the first channels
        std::copy(before.begin(), before.end(), buffer.begin());
        processor->ProcessData(buffer.data());
        return Bytes(buffer.begin(), buffer.begin() + before.size());
    }

    // Both ends of a reported range are included: a processor on the single channel 1 reports { 0,
    // 0 }.
    static std::vector<Range> ranges(OutputProcessor& processor) {
        std::vector<Range> reported;
        processor.GetRequiredChannelRanges([&](int first, int last) { reported.emplace_back(first, last); });
        return reported;
    }

    // Matches a whole message, so the expected text must agree to the last space.
    bool logged(const std::string& message) const {
        auto messages = LogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    OutputProcessors list;
    // Bytes(n) makes n zero bytes, whereas braces around the number would make a list of one
    // element. The size covers every channel plus eight spare bytes, so the processors work on a
    // buffer of full length.
    Bytes buffer = Bytes(NRPD_MAX_CHANNELS + 8);
};

// Both byte lists of a case have the same length, because apply returns as many channels as it was
// given. Spare entries at the end show that the channel after the range is left alone.
struct EffectCase {
    const char* json;
    Bytes before;
    Bytes after;
};

// Some expected values worked out: 300 is cut to a byte, 300 - 256 = 44. Half brightness rounds to
// nearest, so 255 gives 127.5 and then 128, and 1 gives 1. Gamma 2.2 turns 128 into 255 x
// (128/255)^2.2, about 56. A reverse mode of 9 copies nothing. Reorder Colors and Three to Four
// count pixels, not channels.
TEST_F(OutputProcessorTest, EachProcessorTransformsItsChannels) {
    const EffectCase cases[] = {
        // Remap: channels 1-3 copied to 11-13 and 14-16.
        { R"({"type": "Remap", "active": 1, "source": 1, "destination": 11, "count": 3, "loops": 2})",
          { 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
          { 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1, 2, 3, 0 } },
        // A count of one copies the one channel once per loop.
        { R"({"type": "Remap", "active": 1, "source": 2, "destination": 5, "count": 1, "loops": 3})",
          { 0, 7, 0, 0, 0, 0, 0, 0 }, { 0, 7, 0, 0, 7, 7, 7, 0 } },
        // Reverse channel order, then the first block repeated.
        { R"({"type": "Remap", "active": 1, "source": 1, "destination": 5, "count": 3, "loops": 2, "reverse": 1})",
          { 1, 2, 3, 0, 0, 0, 0, 0, 0, 0 }, { 1, 2, 3, 0, 3, 2, 1, 3, 2, 1 } },
        // Reverse 3-channel pixels with their colour order kept.
        { R"({"type": "Remap", "active": 1, "source": 1, "destination": 8, "count": 6, "loops": 1, "reverse": 2})",
          { 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0 }, { 1, 2, 3, 4, 5, 6, 0, 4, 5, 6, 1, 2, 3 } },
        // Reverse 4-channel pixels.
        { R"({"type": "Remap", "active": 1, "source": 1, "destination": 9, "count": 8, "loops": 1, "reverse": 3})",
          { 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0 }, { 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8, 1, 2, 3, 4 } },
        { R"({"type": "Remap", "active": 1, "source": 1, "destination": 3, "count": 2, "loops": 1, "reverse": 9})",
          { 1, 2, 0, 0 }, { 1, 2, 0, 0 } },
        { R"({"type": "Set Value", "active": 1, "start": 2, "count": 2, "value": 300})", { 1, 1, 1, 1 },
          { 1, 44, 44, 1 } },
        { R"({"type": "Brightness", "active": 1, "start": 1, "count": 3, "brightness": 50, "gamma": 1.0})",
          { 255, 1, 0, 255 }, { 128, 1, 0, 255 } },
        { R"({"type": "Brightness", "active": 1, "start": 1, "count": 2, "brightness": 100, "gamma": 2.2})",
          { 128, 255 }, { 56, 255 } },
        { R"({"type": "Reorder Colors", "active": 1, "start": 1, "count": 2, "colorOrder": 312})",
          { 1, 2, 3, 4, 5, 6, 7 }, { 3, 1, 2, 6, 4, 5, 7 } },
        { R"({"type": "Override Zero", "active": 1, "start": 1, "count": 3, "value": 9})", { 0, 5, 0, 0 },
          { 9, 5, 9, 0 } },
        { R"({"type": "Three to Four", "active": 1, "start": 1, "count": 2, "colorOrder": 1234, "algorithm": 1})",
          { 7, 7, 7, 1, 2, 3, 0, 0 }, { 0, 0, 0, 7, 1, 2, 3, 0 } },
        { R"({"type": "Three to Four", "active": 1, "start": 1, "count": 1, "colorOrder": 4123, "algorithm": 1})",
          { 7, 7, 7, 0 }, { 7, 0, 0, 0 } },
        { R"({"type": "Three to Four", "active": 1, "start": 1, "count": 2, "colorOrder": 1234, "algorithm": 2})",
          { 200, 100, 50, 0, 0, 0, 0, 0 }, { 150, 50, 0, 50, 0, 0, 0, 0 } },
    };
    // Three to Four grows in place: two pixels take 6 channels in and 8 out, so the first pixel's
    // fourth byte lands on the second pixel's first, and the 1, 2, 3 must still come through.
    // Algorithm 1 turns the equal colours 7, 7, 7 into 0, 0, 0, 7, with the 7 first under order
    // 4123. Algorithm 2 takes the smallest colour out of all three: 200, 100, 50 becomes 150, 50,
    // 0 and 50.
    for (const EffectCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(apply(c.json, c.before), c.after);
    }
}

// Each digit names the input colour that goes to that place. With 1, 2, 3 as the input, the output
// therefore spells out the order itself: 231 gives 2, 3, 1. Order 123 must change nothing.
TEST_F(OutputProcessorTest, ColourOrdersMoveEachPixelsColours) {
    const std::pair<int, Bytes> cases[] = {
        { 132, { 1, 3, 2 } }, { 213, { 2, 1, 3 } }, { 231, { 2, 3, 1 } },
        { 312, { 3, 1, 2 } }, { 321, { 3, 2, 1 } }, { 123, { 1, 2, 3 } },
    };
    for (const auto& [order, after] : cases) {
        SCOPED_TRACE(order);
        std::string json = R"({"type": "Reorder Colors", "active": 1, "start": 1, "count": 1, "colorOrder": )" +
                           std::to_string(order) + "}";
        EXPECT_EQ(apply(json, { 1, 2, 3 }), after);
    }
}

// Channel i holds the value i, so one pass checks every possible byte, and any rounding slip in
// the table shows up as a changed entry.
TEST_F(OutputProcessorTest, BrightnessTableAtFullBrightnessAndLinearGammaIsIdentity) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = i;
    EXPECT_EQ(apply(R"({"type": "Brightness", "active": 1, "start": 1, "count": 256, "brightness": 100, "gamma": 1})",
                    all),
              all);
}

// One processor object is kept through all five passes, since the held value lives in it and not
// in the buffer.
TEST_F(OutputProcessorTest, HoldValueKeepsTheLastNonZeroValueAcrossFrames) {
    auto processor = make(R"({"type": "Hold Value", "active": 1, "start": 2, "count": 1})");
    ASSERT_TRUE(processor);
    Bytes shown;
    for (unsigned char value : { 5, 0, 0, 9, 0 }) {
        // Channel 2 is index 1. It is written afresh before each pass, so a 5 seen after a 0 went
        // in can only come from the processor's memory.
        buffer[1] = value;
        processor->ProcessData(buffer.data());
        shown.push_back(buffer[1]);
    }
    EXPECT_EQ(shown, (Bytes{ 5, 5, 5, 9, 9 }));
}

// A Remap reports one range spanning source and destination, with any gap between: 1-3 copied to
// 11-16 gives indexes 0 to 15, and 21-23 copied to 11-13 gives 10 to 22. Counts of pixels are
// turned into channels: five pixels from channel 10 are 15 channels for Reorder Colors, ending at
// index 23, and 20 written channels for Three to Four, ending at 28.
TEST_F(OutputProcessorTest, ProcessorsReportTheChannelsTheyTouchAndLogTheirSettings) {
    const std::tuple<const char*, Range, const char*> cases[] = {
        { R"({"type": "Remap", "source": 1, "destination": 11, "count": 3, "loops": 2})", { 0, 15 },
          "Remapped Channels:   1-3 => 11-16 (6 total channels copied in 2 loop(s))" },
        { R"({"type": "Remap", "source": 21, "destination": 11, "count": 3, "loops": 1})", { 10, 22 }, nullptr },
        { R"({"type": "Set Value", "start": 10, "count": 5, "value": 3})", { 9, 13 },
          "Set Channel Value:   10-14 => 3" },
        { R"({"type": "Brightness", "start": 10, "count": 5, "brightness": 80, "gamma": 2.5})", { 9, 13 },
          "Brightness:   10-14 => Brightness:80   Gamma: 2.500000" },
        { R"({"type": "Hold Value", "start": 10, "count": 5})", { 9, 13 }, "Hold Channel Values:   10-14" },
        { R"({"type": "Override Zero", "start": 10, "count": 5, "value": 300})", { 9, 13 },
          "Override Zero Channel Range:   10-14 Value: 44" },
        { R"({"type": "Reorder Colors", "start": 10, "count": 5, "colorOrder": 321})", { 9, 23 },
          "Color Order:   10-24 => 321" },
        { R"({"type": "Three to Four", "start": 10, "count": 5})", { 9, 28 }, nullptr },
    };
    for (const auto& [json, range, line] : cases) {
        SCOPED_TRACE(json);
        auto processor = make(json);
        ASSERT_TRUE(processor);
        EXPECT_EQ(ranges(*processor), std::vector<Range>{ range });
        // A null line means the case checks only the range.
        if (line) {
            EXPECT_TRUE(logged(line)) << LogText();
        }
    }
}

// The last channel is 8388608. Ten channels from 8388600 end at 8388609, one too far, whether as
// source or destination. All loops count: 100 x 100000 is ten million channels. Pixel counts are
// multiplied first, so four pixels of Reorder Colors from 8388600 end at 8388611. Starts below 1
// and negative counts or loops are refused too.
TEST_F(OutputProcessorTest, ProcessorsReachingOutsideTheBufferAreRefused) {
    const char* cases[] = {
        R"({"type": "Remap", "source": 1, "destination": 8388600, "count": 10, "loops": 1})",
        R"({"type": "Remap", "source": 8388600, "destination": 1, "count": 10, "loops": 1})",
        R"({"type": "Remap", "source": 1, "destination": 11, "count": 100, "loops": 100000})",
        R"({"type": "Remap", "source": 1, "destination": 8388607, "count": 0, "loops": 3})",
        R"({"type": "Remap", "source": 0, "destination": 11, "count": 3, "loops": 1})",
        R"({"type": "Remap", "source": 1, "destination": 11, "count": -3, "loops": 1})",
        R"({"type": "Remap", "source": 1, "destination": 11, "count": 3, "loops": -1})",
        // Pixel reversal reads whole pixels only.
        R"({"type": "Remap", "source": 1, "destination": 11, "count": 4, "loops": 1, "reverse": 2})",
        R"({"type": "Remap", "source": 1, "destination": 11, "count": 6, "loops": 1, "reverse": 3})",
        R"({"type": "Set Value", "start": 0, "count": 1, "value": 1})",
        R"({"type": "Set Value", "start": 8388608, "count": 2, "value": 1})",
        R"({"type": "Brightness", "start": 1, "count": -1, "brightness": 50, "gamma": 1})",
        R"({"type": "Hold Value", "start": 1, "count": 8388609})",
        R"({"type": "Override Zero", "start": -5, "count": 1, "value": 1})",
        R"({"type": "Reorder Colors", "start": 8388600, "count": 4, "colorOrder": 321})",
        // Nine input channels fit, but the twelve written do not.
        R"({"type": "Three to Four", "start": 8388600, "count": 3, "algorithm": 1})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(make(json));
        auto messages = LogMessages();
        // find returning 0 means that the message begins with the word. The test for an empty list
        // comes first because back() on one is undefined.
        EXPECT_TRUE(!messages.empty() && messages.back().find("Refusing") == 0) << LogText();
    }
    // Right at the end of the buffer is still inside.
    EXPECT_TRUE(make(R"({"type": "Set Value", "start": 8388608, "count": 1, "value": 1})"));
    // One pixel fewer than the refused case above: two pixels write 8 channels, 8388600 to
    // 8388607.
    EXPECT_TRUE(make(R"({"type": "Three to Four", "start": 8388600, "count": 2, "algorithm": 1})"));
    EXPECT_TRUE(make(R"({"type": "Remap", "source": 8388606, "destination": 1, "count": 3, "loops": 1})"));
}

// Bad input must give a null pointer, not an exception that escapes. 3000000000 is a valid JSON
// number but is above 2147483647, the most a 32-bit int holds, and the last case is an array where
// an object is expected.
TEST_F(OutputProcessorTest, UnknownTypesAndUnreadableValuesAreLeftOut) {
    EXPECT_FALSE(make(R"({"type": "Sparkle", "start": 1, "count": 1})"));
    EXPECT_TRUE(logged("Unknown OutputProcessor type: Sparkle"));
    EXPECT_FALSE(make(R"({"type": "Set Value", "start": "one", "count": 1, "value": 1})"));
    EXPECT_FALSE(make(R"({"type": "Set Value", "start": 1, "count": 3000000000, "value": 1})"));
    EXPECT_FALSE(make("[1, 2]"));
}

// Of the five entries, the unknown type and the one starting at channel 0 are left out without
// stopping the rest from loading.
TEST_F(OutputProcessorTest, ListLoadsArraysOrOneObjectAndSkipsInactiveProcessors) {
    list.loadFromJSON(LoadJsonFromString(R"({"outputProcessors": [
        {"type": "Set Value", "active": 1, "start": 1, "count": 1, "value": 5},
        {"type": "Sparkle", "active": 1},
        {"type": "Set Value", "active": 1, "start": 0, "count": 1, "value": 5},
        {"type": "Override Zero", "active": 0, "start": 2, "count": 1, "value": 7},
        {"type": "Brightness", "active": 1, "start": 1, "count": 1, "brightness": 20, "gamma": 1}]})"));
    std::vector<Range> reported;
    list.GetRequiredChannelRanges([&](int first, int last) { reported.emplace_back(first, last); });
    // The inactive processor is still in the list and reports its range, { 1, 1 }; being inactive
    // only keeps it from changing data. The ranges come in the order of the file.
    EXPECT_EQ(reported, (std::vector<Range>{ { 0, 0 }, { 1, 1 }, { 0, 0 } }));
    list.ProcessData(buffer.data());
    // The order of the list decides this result: brightness first and the set value second would
    // leave 5.
    EXPECT_EQ(buffer[0], 1);  // set to 5, then 20 % brightness
    EXPECT_EQ(buffer[1], 0);  // the inactive processor left it alone

    // A lone object is accepted in place of an array. Loading again replaces the earlier
    // processors, so only channel 3 is reported afterwards.
    list.loadFromJSON(LoadJsonFromString(R"({"outputProcessors":
        {"type": "Set Value", "active": 1, "start": 3, "count": 1, "value": 4}})"));
    // The callback only appends, so the ranges of the first load have to be cleared.
    reported.clear();
    list.GetRequiredChannelRanges([&](int first, int last) { reported.emplace_back(first, last); });
    EXPECT_EQ(reported, (std::vector<Range>{ { 2, 2 } }));
}

TEST_F(OutputProcessorTest, ARemapAddedAtRunTimeCanBeFoundAndTakenBack) {
    // The constructor takes channels counted from 0, unlike the JSON: two channels from index 0 go
    // to index 4, once, without reversal.
    auto* remap = new RemapOutputProcessor(0, 4, 2, 1, 0);
    list.addProcessor(remap);
    // Adding null must do no harm to the passes over the list that follow.
    list.addProcessor(nullptr);
    EXPECT_EQ(list.find([](OutputProcessor* p) { return p->getType() == OutputProcessor::REMAP; }), remap);
    buffer[0] = 3;
    buffer[1] = 4;
    list.ProcessData(buffer.data());
    EXPECT_EQ(buffer[4], 3);
    EXPECT_EQ(buffer[5], 4);
    // Removing hands the processor back without deleting it, which is why the test deletes it at
    // the end. That delete must come after the second remove, which still uses the pointer to
    // search.
    EXPECT_TRUE(list.removeProcessor(remap));
    // This condition accepts any processor, so null here means that none is left.
    EXPECT_EQ(list.find([](OutputProcessor*) { return true; }), nullptr);
    EXPECT_FALSE(list.removeProcessor(remap)) << "a second remove must not hand the processor back again";
    delete remap;
}

}
