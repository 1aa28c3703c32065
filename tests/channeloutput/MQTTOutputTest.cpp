// The MQTT output against a client with no broker behind it: the client
// counts as connected once told so, and every publish it is asked for shows
// in the log and then fails, as one lost in a disconnect would. The broker
// side is covered by tests/integration/test_mqtt_output.py.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "channeloutput/MQTTOutput.h"
#include "common.h"
#include "log.h"
#include "mqtt.h"
#include "support/TestFiles.h"

namespace {

constexpr const char* TOPIC = "home/lamp/set";

class MQTTOutputTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        NRPLogger::INSTANCE.SetLevel("Control", LOG_LEVEL_DEBUG);
        NRPLogger::INSTANCE.SetLevel("ChannelOut", LOG_LEVEL_DEBUG);
        client = std::make_unique<MosquittoClient>("127.0.0.1", 1, "");
        mqtt = client.get();
    }
    void TearDown() override {
        if (output)
            output->Close();
        output.reset();
        client.reset();
        NRPLogger::INSTANCE.SetLevel("Control", LOG_LEVEL_INFO);
        NRPLogger::INSTANCE.SetLevel("ChannelOut", LOG_LEVEL_INFO);
        LoggedTest::TearDown();
    }

    // An output of channels 11 on, from the JSON members given.
    int start(const std::string& members) {
        output = std::make_unique<MQTTOutput>(10, 4);
        return output->Init(LoadJsonFromString(R"({"type": "MQTT", "startChannel": 11, "channelCount": 4)" +
                                               members + "}"));
    }

    // The payloads the client was asked to publish on TOPIC so far.
    std::vector<std::string> published() const {
        std::vector<std::string> payloads;
        const std::string suffix = "' on topic '" + std::string(TOPIC) + "'";
        for (const std::string& message : LogMessages()) {
            if (message.rfind("Publishing message '", 0) == 0 && message.ends_with(suffix))
                payloads.push_back(message.substr(20, message.size() - 20 - suffix.size()));
        }
        return payloads;
    }

    std::pair<int, int> range() const {
        std::pair<int, int> result{ -1, -1 };
        output->GetRequiredChannelRanges([&](int first, int last) { result = { first, last }; });
        return result;
    }

    std::unique_ptr<MosquittoClient> client;
    std::unique_ptr<MQTTOutput> output;
};

TEST_F(MQTTOutputTest, FillsThePayloadKeywordsFromTheLight) {
    const std::string all = "%R%,%G%,%B%,%W% %RS%,%GS%,%BS%,%WS% %SW% H%H% S%S% SI%SI% SV%SV% I%I% V%V%";
    struct Case {
        const char* members;
        std::vector<unsigned char> channels;
        std::string payload;
        int lastChannel;
    };
    const Case cases[] = {
        { R"(, "channelType": "RGB", "payload": "ALL")", { 255, 128, 0, 9 },
          "255,128,0,0 100,50,0,0 ON H30 S100 SI100 SV100 I50 V100", 12 },
        { R"(, "payload": "ALL")", { 128, 128, 128, 9 }, "128,128,128,0 50,50,50,0 OFF H0 S0 SI0 SV0 I50 V50", 12 },
        { R"(, "channelType": "Single", "payload": "ALL")", { 200, 7, 7, 7 },
          "0,0,0,200 0,0,0,78 OFF H0 S0 SI0 SV0 I0 V0", 10 },
        { R"(, "channelType": "RGBW", "payload": "%R% %G% %B% %W% %SW%")", { 1, 2, 3, 255 }, "1 2 3 255 ON", 13 },
        // Matched exactly: any other text keeps the type, an empty payload the template.
        { R"(, "channelType": "rgb", "payload": "")", { 1, 2, 3, 4 }, "1,2,3", 12 },
        // The hue of each sector, a negative one turned round.
        { R"(, "payload": "%H% %SV%")", { 255, 0, 128 }, "329 100", 12 },
        { R"(, "payload": "%H%")", { 0, 255, 0 }, "120", 12 },
        { R"(, "payload": "%H%")", { 0, 0, 255 }, "240", 12 },
        { R"(, "payload": "%H% %S% %SV% %I%")", { 255, 255, 0 }, "60 100 100 66", 12 },
        // Every occurrence is replaced.
        { R"(, "payload": "%R%/%R%")", { 5, 0, 0 }, "5/5", 12 },
    };
    client->HandleConnect(0);
    for (const Case& c : cases) {
        std::string members = c.members;
        replaceAll(members, "ALL", all);
        ASSERT_EQ(start(R"(, "topic": ")" + std::string(TOPIC) + "\"" + members), 1) << LogText();
        std::vector<unsigned char> frame = c.channels;
        frame.resize(4);
        size_t before = published().size();
        EXPECT_EQ(output->RawSendData(frame.data()), 4);
        std::vector<std::string> payloads = published();
        ASSERT_EQ(payloads.size(), before + 1) << c.members;
        EXPECT_EQ(payloads.back(), c.payload) << c.members;
        EXPECT_EQ(range(), std::make_pair(10, c.lastChannel)) << c.members;
        output->Close();
    }
}

TEST_F(MQTTOutputTest, WithoutABrokerConfiguredTheOutputDoesNotStart) {
    mqtt = nullptr;
    EXPECT_EQ(start(R"(, "topic": "t")"), 0);
    EXPECT_NE(LogText().find("MQTT Not Configured, cannot start MQTT Output"), std::string::npos);
    mqtt = client.get();
}

TEST_F(MQTTOutputTest, PublishesOnlyWhatChangedAndNothingWhileItCannot) {
    unsigned char dark[4] = {}, lit[4] = { 255, 128, 0, 0 };
    // No topic: nothing, even when connected.
    client->HandleConnect(0);
    ASSERT_EQ(start(""), 1);
    output->RawSendData(lit);
    EXPECT_TRUE(published().empty());
    output->Close();

    client->HandleDisconnect();
    ASSERT_EQ(start(R"(, "topic": ")" + std::string(TOPIC) + "\""), 1);
    // A first dark frame matches the last values, which start at zero.
    client->HandleConnect(0);
    EXPECT_EQ(output->RawSendData(dark), 4);
    EXPECT_TRUE(published().empty());
    // Frames while the client is down are not sent and not remembered...
    client->HandleDisconnect();
    EXPECT_EQ(output->RawSendData(lit), 0);
    EXPECT_TRUE(published().empty());
    // ...so the first one after the connection is back goes out.
    client->HandleConnect(0);
    output->RawSendData(lit);
    EXPECT_EQ(published(), std::vector<std::string>{ "255,128,0" });
}

TEST_F(MQTTOutputTest, APublishThatFailedIsTriedAgainWithTheNextFrame) {
    unsigned char lit[4] = { 255, 128, 0, 0 };
    client->HandleConnect(0);
    ASSERT_EQ(start(R"(, "topic": ")" + std::string(TOPIC) + "\""), 1);
    output->RawSendData(lit);
    output->RawSendData(lit);
    EXPECT_EQ(published(), (std::vector<std::string>{ "255,128,0", "255,128,0" }));
    EXPECT_NE(LogText().find("Error running mosquitto_publish"), std::string::npos);
}

TEST_F(MQTTOutputTest, ACountBelowTheLightsChannelsStillCopiesThemAll) {
    client->HandleConnect(0);
    // As the set-up makes it for an entry whose count is -1.
    output = std::make_unique<MQTTOutput>(0, static_cast<unsigned int>(-1));
    ASSERT_EQ(output->Init(LoadJsonFromString(R"({"type": "MQTT", "channelType": "RGBW",
                                                   "topic": "home/lamp/set", "payload": "%W%"})")),
              1);
    std::vector<unsigned char> channels = { 1, 2, 3, 4 };
    output->SendData(channels.data());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (published().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(published(), std::vector<std::string>{ "4" });
}

}
