// Tests of the output tester: which outputs are asked to draw their own test
// images, with which cycle count and test type, and its channel set.

#include "channeltester/OutputTester.h"

#include <string>

#include "channeltester/TesterFixture.h"

namespace {

class OutputTesterTest : public TesterTest {
protected:
    // What the outputs were asked over `frames` frames; every frame is a step.
    std::string Asked(const std::string& config, int frames) {
        OutputTester tester;
        EXPECT_TRUE(tester.Init(Config(config))) << config;
        for (int frame = 0; frame < frames; ++frame)
            tester.OverlayTestData(buffer.data());
        return TakeProbeEvents();
    }
};

TEST_F(OutputTesterTest, TheNamedOutputTypeOrEveryOutputDrawsItsTestImage) {
    const std::pair<const char*, const char*> cases[] = {
        { R"({"outputs": "--ALL--", "type": 2})", "test Probe 0 2\ntest Other 0 2\ntest Probe 1 2\ntest Other 1 2\n" },
        { R"({"outputs": "", "type": 1})", "test Probe 0 1\ntest Other 0 1\ntest Probe 1 1\ntest Other 1 1\n" },
        { R"({"type": 1})", "test Probe 0 1\ntest Other 0 1\ntest Probe 1 1\ntest Other 1 1\n" },
        { R"({"outputs": "Other", "type": 1})", "test Other 0 1\ntest Other 1 1\n" },
        { R"({"outputs": "UDPOutput", "type": 1})", "" },
    };
    for (const auto& [config, asked] : cases) {
        SCOPED_TRACE(config);
        EXPECT_EQ(Asked(config, 2), asked);
    }
    EXPECT_EQ(Written(), (std::vector<std::pair<int, int>>{}));
}

TEST_F(OutputTesterTest, SwitchedOffItAsksNoOutputAndZeroesItsChannelSet) {
    OutputTester tester;
    ASSERT_TRUE(tester.Init(Config(R"({"outputs": "--ALL--", "type": 1, "channelSet": "2-3"})")));
    tester.OverlayTestData(buffer.data());
    EXPECT_EQ(TakeProbeEvents(), "test Probe 0 1\ntest Other 0 1\n");
    tester.DisableTest();
    buffer.assign(NRPD_MAX_CHANNELS, BACKGROUND);
    tester.OverlayTestData(buffer.data());
    EXPECT_EQ(TakeProbeEvents(), "");
    EXPECT_EQ(Hex(1, 4), "11000011");
}

} // namespace
