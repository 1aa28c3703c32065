// Tests of the channel tester through its HTTP resource: tests started,
// changed and stopped by posted configurations and seen in the channel
// buffer, the running configuration, the pattern descriptions, and stops
// that overlap a new start.

#include "channeltester/ChannelTester.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "channeltester/TesterFixture.h"
#include "httpserver/http_resource.h"

namespace {

using httpserver::http_request;
using httpserver::http_response;

// Drives a channel tester the way its HTTP clients would: JSON goes in through Post, frames are
// drawn into a buffer, and the bytes, answers and log lines are compared with what is expected.
// Most tests start from FILL, whose 30 channels leave channel 31 as a witness that nothing is
// written past the set. Frame refills the buffer before each draw, so it shows only what the
// tester wrote in that call. StopInBackground adds a second thread, for the tests that look at a
// stop while it is still waiting.
const char* const FILL =
    R"({"enabled": 1, "mode": "RGBFill", "color1": 255, "color2": 0, "color3": 0, "channelSet": "1-30", "cycleMS": 1000})";
// Also serves as the expected running configuration after a start that failed.
const char* const STOP = R"({"enabled": 0})";

// Googletest builds a new fixture for each test, so each begins with its own tester and no test
// running.
class ChannelTesterTest : public TesterTest {
protected:
    // (status, content type, body)
    std::tuple<int, std::string, std::string> Get(const std::string& path) {
        return Fields(tester.render_GET(http_request("GET", path)));
    }
    std::tuple<int, std::string, std::string> Post(const std::string& body) {
        return Fields(tester.render_POST(http_request("POST", "/nrpd/testing", {}, body)));
    }
    // Flattens an answer into a tuple so that two whole answers can be compared with a single
    // EXPECT_EQ.
    static std::tuple<int, std::string, std::string> Fields(const std::shared_ptr<http_response>& answer) {
        return { answer->get_response_code(), answer->get_content_type(), answer->get_content() };
    }
    // The JSON body of an answer that must be 200 application/json.
    static Json::Value Body(const std::tuple<int, std::string, std::string>& answer) {
        // EXPECT rather than ASSERT, because googletest's fatal assertions need a function
        // returning void; after a mismatch the body is still parsed.
        EXPECT_EQ(std::get<0>(answer), 200);
        EXPECT_EQ(std::get<1>(answer), "application/json");
        return Config(std::get<2>(answer));
    }
    // A refused configuration gets the same 200 and "OK" as a stop. Only Message tells whether a
    // test was activated, so PostAnswer(false) stands for both cases.
    static Json::Value PostAnswer(bool activated) {
        return Config(std::string(R"({"Status": "OK", "respCode": 200, "Message": "Test Mode )") +
                      (activated ? "Activated" : "Deactivated") + "\"}");
    }
    Json::Value RunningConfig() { return Body(Get("/nrpd/testing"))["config"]; }
    // Channels 1-31 after one frame over a fresh background.
    std::string Frame() {
        // Without the refill, values left from an earlier frame would look like channels the
        // tester still writes.
        buffer.assign(NRPD_MAX_CHANNELS, BACKGROUND);
        tester.OverlayTestData(buffer.data());
        return Hex(1, 31);
    }
    static std::string Repeat(const std::string& text, int times) {
        std::string repeated;
        for (int i = 0; i < times; ++i)
            repeated += text;
        return repeated;
    }
    // Stops the test on another thread and returns once that stop writes
    // zeros over the test channels while it waits for them to go out (or
    // once it has ended, should this thread have missed that wait).
    std::future<std::tuple<int, std::string, std::string>> StopInBackground() {
        // The async policy is essential: a deferred task would not run until get(), its wait_for
        // would never report ready, and the loop below would spin forever.
        auto stop = std::async(std::launch::async, [this] { return Post(STOP); });
        sawBlanking = false;
        // Polls without waiting, drawing a frame each round. Thirty zero bytes and an untouched
        // channel 31 occur only during blanking: a running fill shows its colours, and an ended
        // test leaves 31 background bytes. The check on the future ends the loop if the stop
        // finishes unseen.
        while (!sawBlanking && stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            sawBlanking = Frame() == Repeat("00", 30) + "11";
        return stop;
    }

    // Written only by the test's own thread; the background task just posts, so no lock is needed.
    bool sawBlanking = false;
    ChannelTester tester;
};

TEST_F(ChannelTesterTest, APostedFillLightsItsChannelsAndIsTheRunningConfiguration) {
    EXPECT_FALSE(tester.Testing());
    EXPECT_EQ(Body(Post(FILL)), PostAnswer(true));
    EXPECT_TRUE(tester.Testing());
    EXPECT_EQ(Frame(), Repeat("FF0000", 10) + "11");

    Json::Value expected = Config(R"({"Status": "OK", "respCode": 200, "Message": ""})");
    // The configuration comes back with all the posted keys, cycleMS included.
    expected["config"] = Config(FILL);
    EXPECT_EQ(Body(Get("/nrpd/testing")), expected);
}

TEST_F(ChannelTesterTest, TheSameModeKeepsThePatternAndAnotherReplacesIt) {
    // Raised so that the constructor and destructor lines counted below reach the log.
    LOG_CHANNELOUT.level = LOG_LEVEL_EXCESS;
    ASSERT_EQ(Body(Post(FILL)), PostAnswer(true));
    ASSERT_EQ(Body(Post(R"({"enabled": 1, "mode": "RGBFill", "color1": 1, "color2": 2, "color3": 3,
                            "channelSet": "1-6"})")),
              PostAnswer(true));
    // Six channels filled and 25 left at background make 31: channels 7-30, red under the first
    // post, are no longer written.
    EXPECT_EQ(Frame(), "010203010203" + Repeat("11", 25));
    // One construction and no destruction after two posts show that the same object took the new
    // settings.
    EXPECT_EQ(CountLogged("TestPatternRGBFill::TestPatternRGBFill()"), 1);
    EXPECT_EQ(CountLogged("TestPatternRGBFill::~TestPatternRGBFill()"), 0);

    // The long cycleMS keeps the chase on its first step while the frame is checked.
    ASSERT_EQ(Body(Post(R"({"enabled": 1, "mode": "RGBChase", "colorPattern": "0A0B0C", "channelSet": "1-3",
                            "cycleMS": 60000})")),
              PostAnswer(true));
    EXPECT_EQ(Frame(), "0A0B0C" + Repeat("11", 28));
    EXPECT_EQ(CountLogged("TestPatternRGBFill::~TestPatternRGBFill()"), 1);
    EXPECT_EQ(CountLogged("TestPatternRGBChase::TestPatternRGBChase()"), 1);
    EXPECT_EQ(RunningConfig()["mode"], "RGBChase");

    // The output tester never keeps its pattern: each configuration makes a new one.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Body(Post(R"({"enabled": 1, "mode": "Outputs", "type": 1})")), PostAnswer(true));
    // Two built and one destroyed: the second post replaced the first tester, and the second is
    // still held.
    EXPECT_EQ(CountLogged("OutputTester::OutputTester()"), 2);
    EXPECT_EQ(CountLogged("OutputTester::~OutputTester()"), 1);
}

TEST_F(ChannelTesterTest, StoppingWritesZerosForABlankingTimeThenEndsTheTest) {
    ASSERT_EQ(Body(Post(FILL)), PostAnswer(true));
    // Taken before the stop is posted, so the span covers the whole stop. Only a lower bound is
    // checked, which a slow machine cannot break.
    auto started = std::chrono::steady_clock::now();
    auto stop = StopInBackground();
    // Zeros over the test channels while the stop waits, nothing elsewhere.
    EXPECT_TRUE(sawBlanking);
    EXPECT_EQ(Body(stop.get()), PostAnswer(false));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));

    EXPECT_FALSE(tester.Testing());
    // Background on all 31 channels: once the stop has ended, not even zeros are written.
    EXPECT_EQ(Frame(), Repeat("11", 31));
    EXPECT_EQ(RunningConfig(), Config(R"({"enabled": 0})"));
    // Compares the exact text, spacing included, where the line above compares parsed JSON.
    EXPECT_EQ(tester.GetConfig(), "{ \"enabled\": 0 }");
    // Stopping when nothing runs is no failure.
    EXPECT_EQ(Body(Post(STOP)), PostAnswer(false));
}

TEST_F(ChannelTesterTest, AStartDuringAStopsBlankingKeepsItsTestRunning) {
    // Each start is paired with the frame it must leave. In the second, "0809" holds two of three
    // colours, so the third is zero: 080900 on channels 1-3, then 28 background bytes.
    const std::pair<const char*, std::string> starts[] = {
        // The same mode switches the stopping pattern on again...
        { R"({"enabled": 1, "mode": "RGBFill", "color1": 7, "color2": 7, "color3": 7, "channelSet": "1-30"})",
          Repeat("07", 30) + "11" },
        // ...another replaces it.
        { R"({"enabled": 1, "mode": "RGBCycle", "colorPattern": "0809", "channelSet": "1-3", "cycleMS": 60000})",
          "080900" + Repeat("11", 28) },
    };
    for (const auto& [start, frame] : starts) {
        SCOPED_TRACE(start);
        ASSERT_EQ(Body(Post(FILL)), PostAnswer(true));
        // Should the stop have ended before the start, the start holds all the same.
        auto stop = StopInBackground();
        // Posted before stop.get(), which would wait for the stop to end and remove the overlap
        // being tested.
        EXPECT_EQ(Body(Post(start)), PostAnswer(true));
        // The overtaken stop still answers "Deactivated", although the new test goes on running.
        EXPECT_EQ(Body(stop.get()), PostAnswer(false));
        EXPECT_TRUE(tester.Testing());
        EXPECT_EQ(Frame(), frame);
        EXPECT_EQ(RunningConfig(), Config(start));
    }
}

TEST_F(ChannelTesterTest, ConfigurationsThatAreNotTestsChangeNothing) {
    // Posted once, outside the loop, so each rejected body must leave the fill intact for the next
    // one too.
    ASSERT_EQ(Body(Post(FILL)), PostAnswer(true));
    for (const char* body : { "{not json", "", "[1, 2]", "7", R"({"enabled": "yes", "mode": "RGBFill"})",
                              R"({"enabled": 1, "mode": ["RGBChase"]})" }) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Body(Post(body)), PostAnswer(false));
        EXPECT_TRUE(tester.Testing());
        EXPECT_EQ(Frame(), Repeat("FF0000", 10) + "11");
        EXPECT_EQ(RunningConfig(), Config(FILL));
    }
    EXPECT_TRUE(Logged("Error parsing Test Pattern config string: '{not json'"));
}

TEST_F(ChannelTesterTest, ATestThatCannotStartLeavesNoTestRunning) {
    // Unlike the bodies in the previous test, these are objects with a usable "enabled" and no
    // mode of the wrong type, so they count as attempts to start and end the running test.
    for (const char* body : {
             R"({"enabled": 1, "mode": "Nope", "channelSet": "1-30"})",
             R"({"enabled": 1, "channelSet": "1-30"})",
             R"({"enabled": 1, "mode": "RGBChase", "colorPattern": "", "channelSet": "1-30"})",
             R"({"enabled": 1, "mode": "SingleChase", "chaseSize": 0, "chaseValue": 9, "channelSet": "1-30"})",
             R"({"enabled": 1, "mode": "RGBFill", "color1": "red", "channelSet": "1-30"})",
         }) {
        SCOPED_TRACE(body);
        // Started anew each round, because the failed start before it left nothing running.
        ASSERT_EQ(Body(Post(FILL)), PostAnswer(true));
        EXPECT_EQ(Body(Post(body)), PostAnswer(false));
        EXPECT_FALSE(tester.Testing());
        // The failed start leaves plain background at once, with no zeros over the old channels.
        EXPECT_EQ(Frame(), Repeat("11", 31));
        EXPECT_EQ(RunningConfig(), Config(STOP));
    }
    EXPECT_TRUE(Logged("Unknown test mode 'Nope'"));
}

TEST_F(ChannelTesterTest, TheResourceDescribesThePatternsAndTheirArguments) {
    EXPECT_EQ(Body(Get("/nrpd/testing/tests")),
              Config(R"(["RGB Chase", "RGB Cycle", "Custom Chase", "Custom Cycle", "RGB Single Color",
                         "Single Channel Chase", "Single Channel Fill", "Output Specific"])"));
    // The third piece is not looked at.
    EXPECT_EQ(Get("/nrpd/testing/anything"), Get("/nrpd/testing/tests"));

    // The first argument of every pattern in the table below; it is spliced in front of each one's
    // own arguments.
    const char* const channelRange = R"({"name": "ChannelRange", "description": "Channel Range/Model",
        "type": "datalist", "optional": false, "allowBlanks": false, "contentListUrl": "api/models?simple=true",
        "default": "1-512"})";
    // The second string is pasted inside a JSON array, so it may hold several objects separated by
    // commas, as for "Single Channel Chase".
    const std::pair<const char*, std::string> descriptions[] = {
        { "RGB Chase", R"({"name": "ChaseType", "description": "Chase Type", "type": "string", "optional": false,
                          "contents": ["R-G-B", "R-G-B-All", "R-G-B-None", "R-G-B-All-None"]})" },
        { "RGB Cycle", R"({"name": "CycleType", "description": "Cycle Type", "type": "string", "optional": false,
                          "contents": ["R-G-B", "R-G-B-All", "R-G-B-None", "R-G-B-All-None"]})" },
        { "Custom Chase", R"({"name": "Pattern", "description": "Pattern", "type": "string", "optional": false,
                             "default": "FF000000FF000000FF"})" },
        { "Custom Cycle", R"({"name": "Pattern", "description": "Pattern", "type": "string", "optional": false,
                             "default": "FF000000FF000000FF"})" },
        { "RGB Single Color", R"({"name": "Color", "description": "Color", "type": "color", "optional": false,
                                 "default": "#FFFFFF"})" },
        { "Single Channel Chase",
          R"({"name": "Value", "description": "Value", "type": "range", "optional": false, "default": "255",
              "min": 0, "max": 255},
             {"name": "ChaseSize", "description": "Chase Size", "type": "int", "optional": false, "default": "2",
              "min": 2, "max": 10})" },
        { "Single Channel Fill", R"({"name": "Value", "description": "Value", "type": "range", "optional": false,
                                    "default": "255", "min": 0, "max": 255})" },
    };
    for (const auto& [name, args] : descriptions) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Body(Get(std::string("/nrpd/testing/tests/") + name)),
                  Config(std::string(R"({"args": [)") + channelRange + ", " + args + "]}"));
    }
    // Checked apart from the table because its arguments do not begin with the channel range.
    EXPECT_EQ(Body(Get("/nrpd/testing/tests/Output Specific")), Config(R"({"args": [
        {"name": "OutputTypes", "description": "Output Types", "type": "string", "optional": false,
         "allowBlanks": false, "contents": ["--ALL--", "Other", "Probe"], "default": "--ALL--"},
        {"name": "TestType", "description": "Test Type", "type": "range", "optional": false, "default": "1",
         "min": 1, "max": 2}]})"));

    // Compared as a raw tuple, since Body would insist on 200 and JSON.
    EXPECT_EQ(Get("/nrpd/testing/tests/Nope"),
              std::make_tuple(400, std::string("text/plain"), std::string("Test Pattern Nope not found")));
    // A further path piece is no error: the answer is still 200 and application/json, but its body
    // parses to null.
    EXPECT_TRUE(Body(Get("/nrpd/testing/tests/RGB Chase/more")).isNull());
}

} // namespace
