// The MQTT client without a broker: base topic, filter matching, first-match
// dispatch, the message cache and its bounds, logging of unmatched topics, and
// the command control topics reaching the command registry. The broker side is
// covered by tests/integration/test_mqtt.py.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/MQTTCommand.h"
#include "log.h"
#include "mqtt.h"
#include "settings.h"
#include "support/TestFiles.h"

namespace {

// Records the arguments of every run; registered under its own name.
class RecordingCommand : public Command {
public:
    RecordingCommand() : Command("MqttTestRecorder") {}
    // Copies the argument list, so a case can still compare it after the callback has returned and
    // its own vector is gone.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        runs.push_back(args);
        return std::make_unique<Result>("OK");
    }
    // One entry for each run, in call order. A run without arguments adds an empty vector, which
    // keeps it distinct from no run at all.
    std::vector<std::vector<std::string>> runs;
};

// Gives the tests a known host name and a captured log. The client has no broker here: a test
// calls MessageCallback itself in place of the library and then looks at the handlers, the cache
// or the log.
class MosquittoClientTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // With this host name and an empty prefix the base topic is "tarvel/player/show1", which
        // the tests below write out in full in their topics.
        SetSetting("HostName", "show1");
        NRPLogger::INSTANCE.SetLevel("Control", LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        NRPLogger::INSTANCE.SetLevel("Control", LOG_LEVEL_INFO);
        // Log level and host name live outside the fixture, so both are put back here, or the next
        // test would start with them.
        SetSetting("HostName", "");
        LoggedTest::TearDown();
    }

    bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }
    // Counts matches that do not overlap: each search resumes just past the previous hit. The text
    // must not be empty, because the search would then stay at the same place.
    size_t TimesLogged(const std::string& text) const {
        // One snapshot is searched throughout, so positions stay valid even if more is logged
        // meanwhile.
        std::string log = LogText();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            count++;
        return count;
    }
};

// A prefix is joined with a slash, an empty one leaves no leading slash behind, and an empty host
// name falls back to "NRP".
TEST_F(MosquittoClientTest, BaseTopicFromPrefixAndHostName) {
    EXPECT_EQ(MosquittoClient("h", 1883, "home").GetBaseTopic(), "home/tarvel/player/show1");
    EXPECT_EQ(MosquittoClient("h", 1883, "").GetBaseTopic(), "tarvel/player/show1");
    SetSetting("HostName", "");
    EXPECT_EQ(MosquittoClient("h", 1883, "").GetBaseTopic(), "tarvel/player/NRP");
}

// Pins the wildcard rules. "+" stands for exactly one level, which may be empty ("a/" matches
// "a/+"). "#" takes any depth and also the parent itself ("a" matches "a/#"), but not a name that
// merely starts alike ("ab"). Without wildcards the match is exact, so a trailing slash makes a
// different topic.
TEST_F(MosquittoClientTest, FilterMatching) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
    };
    const Case cases[] = {
        { "a/b", "a/b", true },         { "a/b", "a/b/c", false },   { "a/b/c", "a/b", false },
        { "a/+/c", "a/x/c", true },     { "a/+/c", "a/x/y/c", false }, { "a/+", "a/", true },
        { "a/#", "a", true },           { "a/#", "a/b/c", true },    { "a/#", "ab", false },
        { "#", "anything/at/all", true }, { "a/b/#", "a/c", false },  { "/set/command", "/set/command/", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MosquittoClient::TopicMatches(c.filter, c.topic), c.matches) << c.filter << " vs " << c.topic;
}

TEST_F(MosquittoClientTest, OnlyTheFirstMatchingHandlerInKeyOrderRuns) {
    MosquittoClient client("h", 1883, "");
    std::vector<std::string> calls;
    // Each handler puts its own mark before the topic it was given, so the list shows which one
    // ran. The result "#/zone/1" also shows that the base topic is cut off before a handler sees
    // it.
    client.AddCallback("/zone/#", [&](const std::string& topic, const std::string&) { calls.push_back("#" + topic); });
    client.AddCallback("/zone/+", [&](const std::string& topic, const std::string&) { calls.push_back("+" + topic); });
    client.SetReady();
    client.MessageCallback("tarvel/player/show1/zone/1", "on");
    // "/zone/#" sorts before "/zone/+".
    EXPECT_EQ(calls, std::vector<std::string>{ "#/zone/1" });

    // Replacing a key's handler leaves one handler for it.
    client.AddCallback("/zone/#", [&](const std::string&, const std::string& payload) { calls.push_back(payload); });
    // Had the first "/zone/#" handler been kept, or "/zone/+" run as well, the last entry could be
    // a marked topic instead of the bare payload.
    client.MessageCallback("tarvel/player/show1/zone/2", "second");
    EXPECT_EQ(calls.back(), "second");
    client.PrepareForShutdown();
}

TEST_F(MosquittoClientTest, MessagesAreOnlyTakenWhileReady) {
    // The three phases are tested on one client: before SetReady() a message is dropped, while
    // ready it is cached, and after PrepareForShutdown() it no longer changes the cache.
    MosquittoClient client("h", 1883, "");
    const std::string topic = "tarvel/player/show1/anything";
    client.MessageCallback(topic, "early");
    EXPECT_FALSE(client.CacheCheckMessage(topic, "early"));

    client.SetReady();
    client.MessageCallback(topic, "v1");
    client.MessageCallback("elsewhere/topic", "outside");
    EXPECT_TRUE(client.CacheCheckMessage(topic, "v1"));
    // The whole payload is compared; a leading part such as "v" of "v1" is not enough.
    EXPECT_FALSE(client.CacheCheckMessage(topic, "v"));
    // Being outside the base topic keeps a message from the handlers but not from the cache.
    EXPECT_TRUE(client.CacheCheckMessage("elsewhere/topic", "outside"));
    // An unseen topic fails the check even against an empty payload, while CacheGetMessage()
    // returns an empty string for it. The check is therefore what tells "unseen" from "empty".
    EXPECT_FALSE(client.CacheCheckMessage("never/seen", ""));
    EXPECT_EQ(client.CacheGetMessage("never/seen"), "");
    EXPECT_TRUE(Logged("No match found for Mosquitto topic '" + topic + "'"));

    client.PrepareForShutdown();
    client.MessageCallback(topic, "late");
    // "v1" is still there, so shutting down neither stored "late" nor emptied the cache.
    EXPECT_TRUE(client.CacheCheckMessage(topic, "v1"));
}

TEST_F(MosquittoClientTest, TheMessageCacheStaysBoundedWhateverArrives) {
    // Thousands of messages: the per-message debug lines would only slow this down.
    NRPLogger::INSTANCE.SetLevel("Control", LOG_LEVEL_INFO);
    MosquittoClient client("h", 1883, "");
    client.SetReady();

    auto topic = [](const char* group, size_t i) { return std::string(group) + "/" + std::to_string(i); };
    // The loop includes its upper limit and so sends one topic more than the cache holds. Topic 0,
    // the oldest, has to go, while topic 1 and the newest stay.
    for (size_t i = 0; i <= MosquittoClient::MAX_CACHED_TOPICS; i++)
        client.MessageCallback(topic("many", i), "v");
    EXPECT_FALSE(client.CacheCheckMessage(topic("many", 0), "v"));
    EXPECT_TRUE(client.CacheCheckMessage(topic("many", 1), "v"));
    EXPECT_TRUE(client.CacheCheckMessage(topic("many", MosquittoClient::MAX_CACHED_TOPICS), "v"));

    const std::string large(20000, 'x');
    // One more than the payloads alone would fit.
    const size_t fit = MosquittoClient::MAX_CACHED_BYTES / large.size();
    // The division rounds down, so fit + 1 payloads are more bytes than the limit allows. Were the
    // limit 100000, fit would be 5 and the six payloads 120000 bytes. Again the oldest makes room
    // for the newest.
    for (size_t i = 0; i <= fit; i++)
        client.MessageCallback(topic("large", i), large);
    EXPECT_FALSE(client.CacheCheckMessage(topic("large", 0), large));
    EXPECT_TRUE(client.CacheCheckMessage(topic("large", fit), large));
    client.PrepareForShutdown();
}

TEST_F(MosquittoClientTest, AnUnmatchedTopicIsLoggedOnceAndOnlyUpToABound) {
    NRPLogger::INSTANCE.SetLevel("Control", LOG_LEVEL_INFO);
    MosquittoClient client("h", 1883, "");
    client.SetReady();
    // Six messages on two topics, one below the base and one outside it, must leave a single line
    // for each topic.
    for (int i = 0; i < 3; i++) {
        client.MessageCallback("tarvel/player/show1/nothing/here", "x");
        client.MessageCallback("elsewhere/a", "x");
    }
    EXPECT_EQ(TimesLogged("No match found for Mosquitto topic 'tarvel/player/show1/nothing/here'"), 1u);
    EXPECT_EQ(TimesLogged("Topic 'elsewhere/a' doesn't match base"), 1u);

    // Two topics are remembered already; the bound is reached within these.
    const size_t bound = MosquittoClient::MAX_LOGGED_UNMATCHED_TOPICS;
    for (size_t i = 0; i < bound; i++)
        client.MessageCallback("tarvel/player/show1/n/" + std::to_string(i), "x");
    // The search text stops after "/n/", so it counts every numbered topic but not "nothing/here".
    // With two places already used, a bound of 100 would leave 98 lines.
    EXPECT_EQ(TimesLogged("No match found for Mosquitto topic 'tarvel/player/show1/n/"), bound - 2);
    // The last two topics both exceed the bound, yet the notice about it appears once.
    EXPECT_EQ(TimesLogged("Only the first " + std::to_string(bound) + " unmatched MQTT topics are logged"), 1u);
    client.PrepareForShutdown();
}

TEST_F(MosquittoClientTest, AThrowingHandlerStaysInsideTheCallback) {
    MosquittoClient client("h", 1883, "");
    // The exception text is the only trace the failure leaves: MessageCallback must catch it and
    // log what it says.
    client.AddCallback("/boom", [](const std::string&, const std::string&) { throw std::runtime_error("bad shape"); });
    client.SetReady();
    EXPECT_NO_THROW(client.MessageCallback("tarvel/player/show1/boom", "x"));
    EXPECT_TRUE(Logged("bad shape"));
    client.PrepareForShutdown();
}

// Constructing the client does not connect it. Publishing then returns false and logs the reason
// instead of throwing.
TEST_F(MosquittoClientTest, PublishingWithoutALibraryClientFails) {
    MosquittoClient client("h", 1883, "");
    EXPECT_FALSE(client.Publish("status", "idle", false, 1));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(Logged("Error running mosquitto_publish:"));
}

TEST_F(MosquittoClientTest, CommandTopicsRunTheNamedCommand) {
    // The registry gets a plain pointer and the test stays the owner. The inner block ends the
    // client before the command is removed and deleted.
    auto* recorder = new RecordingCommand();
    CommandManager::INSTANCE.addCommand(recorder);
    {
        MosquittoClient client("h", 1883, "");
        client.SetReady();
        const std::string set = "tarvel/player/show1/set/command";
        struct Case {
            std::string topic;
            std::string payload;
            std::vector<std::string> args;
        };
        // Topic levels after the command name become arguments, and a non-empty payload is added
        // last unless {Payload} already marks its place. Quotes keep a slash inside one argument.
        // With no name in the topic, the payload is JSON holding the name and optional arguments,
        // and the number 2 arrives as "2".
        const Case cases[] = {
            { "/MqttTestRecorder", "70", { "70" } },
            { "/MqttTestRecorder/{Payload}", "70", { "70" } },
            { "/MqttTestRecorder/50", "70", { "50", "70" } },
            { "/MqttTestRecorder/Main/true", "", { "Main", "true" } },
            { "/MqttTestRecorder/\"a/b\"", "", { "a/b" } },
            { "", R"({"command": "MqttTestRecorder", "args": ["x", 2]})", { "x", "2" } },
            { "/", R"({"command": "MqttTestRecorder"})", {} },
        };
        for (const auto& c : cases) {
            recorder->runs.clear();
            client.MessageCallback(set + c.topic, c.payload);
            // Stops here if the count is wrong, since the next line reads the first run.
            ASSERT_EQ(recorder->runs.size(), 1u) << c.topic;
            EXPECT_EQ(recorder->runs[0], c.args) << c.topic;
        }

        recorder->runs.clear();
        // Valid JSON that is not an object names no command, and neither does text that is not
        // JSON; both must run nothing.
        client.MessageCallback(set, "[1, 2]");
        client.MessageCallback(set, "not json");
        EXPECT_TRUE(recorder->runs.empty());
        EXPECT_TRUE(Logged("Invalid JSON Payload: not json"));
        client.PrepareForShutdown();
    }
    // Removed before it is deleted, so that the registry does not keep a pointer to a dead
    // command.
    CommandManager::INSTANCE.removeCommand(recorder);
    delete recorder;
}

TEST_F(MosquittoClientTest, BadPlaylistAndSystemTopicsAreOnlyLogged) {
    MosquittoClient client("h", 1883, "");
    client.SetReady();
    // The topic names a playlist but no action, and the one below has an unknown system request.
    // Both must end in a log line.
    client.MessageCallback("tarvel/player/show1/set/playlist/Show", "");
    client.MessageCallback("tarvel/player/show1/system/nrpd/x", "");
    EXPECT_TRUE(Logged("Ignoring Invalid playlist topic: playlist/Show"));
    EXPECT_TRUE(Logged("Invalid MQTT requst in mqtt_nrpd_callback  /system/nrpd/x"));
    client.PrepareForShutdown();
}

TEST_F(MosquittoClientTest, DeletingTheClientStopsItsStatusPublisher) {
    // Set before the client exists, so the publisher finds it whichever step starts it.
    SetSetting("MQTTFrequency", 1);
    auto client = std::make_unique<MosquittoClient>("h", 1883, "");
    client->SetReady();
    auto deleting = std::chrono::steady_clock::now();
    // Runs the destructor at this point rather than at the end of the test. Sitting out the 3 s
    // wait would exceed the 2.5 s bound.
    client.reset();
    SetSetting("MQTTFrequency", 0);
    // The publisher first waits 3 s; the destructor must wake it rather than
    // wait that out, let alone leave it running on a deleted client. Only the
    // destructor is timed, and the bound leaves a slow machine ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - deleting, std::chrono::milliseconds(2500));
}

TEST_F(MosquittoClientTest, MqttCommandNeedsTopicAndMessage) {
    // No client is set up in this test, so "OK" tells that the arguments were accepted, not that a
    // message was delivered.
    MQTTCommand command;
    auto missing = command.run({ "lights/porch" });
    EXPECT_TRUE(missing->isError());
    EXPECT_EQ(missing->get(), "MQTT Requires two arguments");
    auto ok = command.run({ "lights/porch", "on" });
    EXPECT_FALSE(ok->isError());
    EXPECT_EQ(ok->get(), "OK");
}

}
