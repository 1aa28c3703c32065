// Tests of the command registry: lookup, replacement, the three run forms,
// malformed command objects, exceptions out of commands, remote runs,
// clean-up ownership and command descriptions.

#include "commands/Commands.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <climits>
#include <optional>
#include <stdexcept>

#include "common.h"
#include "support/TestCommands.h"
#include "support/TestFiles.h"

namespace {

class CommandManagerTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        CommandManager::INSTANCE.Cleanup();
    }
    void TearDown() override {
        CommandManager::INSTANCE.Cleanup();
        LoggedTest::TearDown();
    }

    CommandManager& registry = CommandManager::INSTANCE;
};

TEST_F(CommandManagerTest, UnknownNameAnswersNoCommandError) {
    registry.addCommand(new EchoCommand("Known", "k"));

    std::vector<std::unique_ptr<Command::Result>> results;
    results.push_back(registry.run("Foo", std::vector<std::string>{ "a" }));
    results.push_back(registry.run("Foo", Json::Value(Json::arrayValue)));
    Json::Value object;
    object["command"] = "Foo";
    results.push_back(registry.run(object));
    // Lookup is exact and case-sensitive.
    results.push_back(registry.run("known", std::vector<std::string>{}));

    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(results[i], nullptr);
        EXPECT_TRUE(results[i]->isError());
        EXPECT_TRUE(results[i]->isDone());
        EXPECT_EQ(results[i]->contentType(), "text/plain");
    }
    EXPECT_EQ(results[0]->get(), "No Command: Foo");
    EXPECT_EQ(results[3]->get(), "No Command: known");
}

TEST_F(CommandManagerTest, RunsRegisteredCommandWithItsArguments) {
    registry.addCommand(new EchoCommand("Echo", "e"));

    auto plain = registry.run("Echo", std::vector<std::string>{ "one", "" });
    EXPECT_FALSE(plain->isError());
    EXPECT_EQ(plain->get(), "e:[one][]");
    EXPECT_EQ(plain->contentType(), "text/plain");

    // JSON arguments reach the command as texts.
    Json::Value args(Json::arrayValue);
    args.append(5);
    args.append(true);
    args.append("Show");
    args.append(2.5);
    EXPECT_EQ(registry.run("Echo", args)->get(), "e:[5][true][Show][2.5]");

    Json::Value object;
    object["command"] = "Echo";
    object["args"] = args;
    object["multisyncCommand"] = false;
    EXPECT_EQ(registry.run(object)->get(), "e:[5][true][Show][2.5]");

    Json::Value withoutArgs;
    withoutArgs["command"] = "Echo";
    EXPECT_EQ(registry.run(withoutArgs)->get(), "e:");
}

TEST_F(CommandManagerTest, MultiSyncCommandObjectAnswersCommandSent) {
    registry.addCommand(new EchoCommand("Echo", "e"));
    Json::Value object;
    object["command"] = "Echo";
    object["args"].append("x");
    object["multisyncCommand"] = true;
    object["multisyncHosts"] = "player2";

    auto result = registry.run(object);
    EXPECT_FALSE(result->isError());
    EXPECT_EQ(result->get(), "Command Sent");
}

TEST_F(CommandManagerTest, LaterRegistrationReplacesEarlier) {
    bool firstDeleted = false;
    auto* first = new EchoCommand("URL", "first", &firstDeleted);
    registry.addCommand(first);
    registry.addCommand(new EchoCommand("URL", "second"));

    EXPECT_EQ(registry.run("URL", std::vector<std::string>{})->get(), "second:");
    registry.Cleanup();
    // The replaced command is no longer the registry's to delete.
    EXPECT_FALSE(firstDeleted);
    delete first;
}

TEST_F(CommandManagerTest, CleanupDeletesAllButGPIO) {
    bool gpioDeleted = false, otherDeleted = false;
    auto* gpio = new EchoCommand("GPIO", "g", &gpioDeleted);
    registry.addCommand(gpio);
    registry.addCommand(new EchoCommand("Volume Set", "v", &otherDeleted));

    registry.Cleanup();
    EXPECT_TRUE(otherDeleted);
    EXPECT_FALSE(gpioDeleted);
    // Both are gone from the registry.
    EXPECT_TRUE(registry.run("GPIO", std::vector<std::string>{})->isError());
    EXPECT_TRUE(registry.run("Volume Set", std::vector<std::string>{})->isError());
    delete gpio;
}

TEST_F(CommandManagerTest, MalformedCommandObjectsAreRefusedWithoutRunning) {
    auto* echo = new EchoCommand("Echo", "e");
    registry.addCommand(echo);

    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        { R"({"command": 5})", "Invalid command: \"command\" is not a text" },
        { R"({"command": ["Echo"]})", "Invalid command: \"command\" is not a text" },
        { R"({"command": "Echo", "args": "x"})", "Invalid command: \"args\" is not an array" },
        { R"({"command": "Echo", "args": {"0": "x"}})", "Invalid command: \"args\" is not an array" },
        { R"({"command": "Echo", "args": [1, [2]]})", "Invalid command: argument 2 is an array or an object" },
        { R"({"command": "Echo", "args": [{"a": 1}]})", "Invalid command: argument 1 is an array or an object" },
        { R"({"command": "Echo", "multisyncCommand": "true"})",
          "Invalid command: \"multisyncCommand\" is not true or false" },
        { R"({"command": "Echo", "multisyncCommand": true, "multisyncHosts": 7})",
          "Invalid command: \"multisyncHosts\" is not a text" },
        { R"({"command": "Echo", "multisyncCommand": true, "args": [[1]]})",
          "Invalid command: argument 1 is an array or an object" },
        { R"([{"command": "Echo"}])", "Invalid command: not a JSON object" },
        { R"("Echo")", "Invalid command: not a JSON object" },
        { "null", "No Command: " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = registry.run(LoadJsonFromString(c.json));
        EXPECT_TRUE(result->isError());
        EXPECT_EQ(result->get(), c.error);
    }

    // The name-and-array form checks its arguments the same way.
    Json::Value notAnArray("x");
    EXPECT_EQ(registry.run("Echo", notAnArray)->get(), "Invalid command: \"args\" is not an array");
    EXPECT_EQ(echo->runs, 0);
    EXPECT_EQ(registry.run("Echo", Json::Value())->get(), "e:");
}

TEST_F(CommandManagerTest, WhatEscapesACommandBecomesAnErrorResult) {
    class Faulty : public Command {
    public:
        Faulty(const std::string& name, int how) : Command(name), how(how) {}
        std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
            if (how == 0) {
                throw std::runtime_error("disk gone");
            }
            if (how == 1) {
                throw 7;
            }
            return nullptr;
        }
        int how;
    };
    registry.addCommand(new Faulty("Throws", 0));
    registry.addCommand(new Faulty("Throws Other", 1));
    registry.addCommand(new Faulty("No Result", 2));

    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        { "Throws", "Error running command Throws: disk gone" },
        { "Throws Other", "Error running command Throws Other" },
        { "No Result", "Command No Result gave no result" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value object;
        object["command"] = c.name;
        std::unique_ptr<Command::Result> results[] = { registry.run(c.name, std::vector<std::string>{}),
                                                       registry.run(object) };
        for (const auto& result : results) {
            ASSERT_NE(result, nullptr);
            EXPECT_TRUE(result->isError());
            EXPECT_EQ(result->get(), c.error);
        }
    }
    std::string log = LogText();
    EXPECT_NE(log.find("Exception running command \"Throws\": disk gone"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown exception running command \"Throws Other\""), std::string::npos) << log;
}

// Stands in for the "URL" command: records what it was asked to fetch.
class RecordingURLCommand : public Command {
public:
    RecordingURLCommand() : Command("URL") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        calls.push_back(args);
        return std::make_unique<Result>("fetched");
    }
    std::vector<std::vector<std::string>> calls;
};

TEST_F(CommandManagerTest, RemoteCommandPostsItsArgumentsToThePlayersCommandRoute) {
    auto* url = new RecordingURLCommand();
    registry.addCommand(url);

    auto result = registry.runRemoteCommand("192.168.1.20", "Effect Start", { "Tree", "1" });
    EXPECT_EQ(result->get(), "fetched");
    ASSERT_EQ(url->calls.size(), 1u);
    EXPECT_EQ(url->calls[0], (std::vector<std::string>{ "http://192.168.1.20:32322/command/Effect%20Start", "POST",
                                                        R"(["Tree","1"])" }));

    // Every byte outside the unreserved set is encoded, so the name stays
    // one path segment.
    registry.runRemoteCommand("player", "A/B?c#d%e~f", {});
    EXPECT_EQ(url->calls.back()[0], "http://player:32322/command/A%2FB%3Fc%23d%25e~f");
    EXPECT_EQ(url->calls.back()[2], "[]");
}

// The line every command object is logged with names its arguments, but
// never a password that one of them carries in a URL.
TEST_F(CommandManagerTest, RunningLineMasksThePasswordsOfURLsInTheArguments) {
    registry.addCommand(new RecordingURLCommand());
    registry.addCommand(new EchoCommand("Run Script", "s"));
    int savedLevel = LOG_COMMAND.level;
    LOG_COMMAND.level = LOG_LEVEL_DEBUG;
    Json::Value url = LoadJsonFromString(R"({"command": "URL", "args": ["http://user:secret@host/x?y=1", "GET"]})");
    registry.run(url);
    Json::Value script = LoadJsonFromString(
        R"({"command": "Run Script", "args": ["call.sh", "--to https://show:pa55@10.0.0.9:8080/api --fast", 7]})");
    registry.run(script);
    LOG_COMMAND.level = savedLevel;

    std::string log = LogText();
    EXPECT_NE(log.find("Running command \"URL(http://***@host/x?y=1,GET)\""), std::string::npos) << log;
    EXPECT_NE(log.find("Running command \"Run Script(call.sh,--to https://***@10.0.0.9:8080/api --fast,7)\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("pa55"), std::string::npos) << log;
}

TEST_F(CommandManagerTest, RemoteCommandTakesOnlyHostNamesAndAddresses) {
    auto* url = new RecordingURLCommand();
    registry.addCommand(url);

    struct Valid {
        const char* host;
        const char* inUrl;
    } valid[] = {
        { "10.0.0.5", "10.0.0.5" },
        { "player-2.local", "player-2.local" },
        { "show_pi", "show_pi" },
        { "::1", "[::1]" },
        { "[fe80::1]", "[fe80::1]" },
    };
    for (const Valid& v : valid) {
        SCOPED_TRACE(v.host);
        EXPECT_FALSE(registry.runRemoteCommand(v.host, "Stop Now", {})->isError());
        EXPECT_EQ(url->calls.back()[0], std::string("http://") + v.inUrl + ":32322/command/Stop%20Now");
    }

    size_t calls = url->calls.size();
    for (const char* host : { "", "evil.example/x", "a#b", "user@host", "a b", "host:80", "[not-v6]", "h?x=1" }) {
        SCOPED_TRACE(host);
        auto result = registry.runRemoteCommand(host, "Stop Now", {});
        EXPECT_TRUE(result->isError());
        EXPECT_EQ(result->get(), std::string("Invalid remote host: ") + host);
    }
    EXPECT_EQ(url->calls.size(), calls);
}

TEST_F(CommandManagerTest, DescriptionsAreSortedByteWiseWithoutHiddenCommands) {
    for (const char* name : { "beta", "Zeta", "Effect Start", "All Lights Off" }) {
        registry.addCommand(new EchoCommand(name, "x"));
    }
    auto* hidden = new EchoCommand("Hidden", "h");
    hidden->isHidden = true;
    registry.addCommand(hidden);
    bool removedDeleted = false;
    auto* removed = new EchoCommand("Removed", "r", &removedDeleted);
    registry.addCommand(removed);
    registry.removeCommand(removed);

    std::vector<std::string> names;
    for (const Json::Value& description : registry.getDescriptions()) {
        names.push_back(description["name"].asString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{ "All Lights Off", "Effect Start", "Zeta", "beta" }));
    // A hidden command still runs; a removed one is gone but not deleted.
    EXPECT_EQ(registry.run("Hidden", std::vector<std::string>{})->get(), "h:");
    EXPECT_TRUE(registry.run("Removed", std::vector<std::string>{})->isError());
    EXPECT_FALSE(removedDeleted);
    delete removed;
}

TEST(CommandDescriptionTest, DescribesNameDescriptionAndArguments) {
    EchoCommand bare("Stop Now", "s");
    Json::Value description = bare.getDescription();
    EXPECT_EQ(description["name"].asString(), "Stop Now");
    EXPECT_FALSE(description.isMember("description"));
    EXPECT_FALSE(description.isMember("args"));

    EchoCommand command("Start Playlist", "p");
    command.description = "Starts a playlist.";

    Command::CommandArg plain("name", "string", "Playlist Name");
    Command::CommandArg ranged("volume", "int", "Volume", true);
    ranged.min = 0;
    ranged.max = 100;
    ranged.defaultValue = "70";
    Command::CommandArg listed("playlist", "datalist", "Playlist");
    listed.contentListUrl = "api/playlists/playable";
    listed.contents = { "ignored" };
    listed.allowBlanks = true;
    Command::CommandArg choices("mode", "string", "Mode");
    choices.contents = { "a", "b" };
    Command::CommandArg adjustable("level", "range", "Level");
    adjustable.adjustable = true;
    adjustable.adjustableGetValueURL = "api/level";
    Command::CommandArg adjustableNoUrl("speed", "range", "Speed");
    adjustableNoUrl.adjustable = true;
    command.args = { plain, ranged, listed, choices, adjustable, adjustableNoUrl };

    description = command.getDescription();
    EXPECT_EQ(description["description"].asString(), "Starts a playlist.");
    const Json::Value& args = description["args"];
    ASSERT_EQ(args.size(), 6u);

    Json::Value expectedPlain;
    expectedPlain["name"] = "name";
    expectedPlain["type"] = "string";
    expectedPlain["description"] = "Playlist Name";
    expectedPlain["optional"] = false;
    EXPECT_EQ(args[0], expectedPlain);

    EXPECT_TRUE(args[1]["optional"].asBool());
    EXPECT_EQ(args[1]["min"].asInt(), 0);
    EXPECT_EQ(args[1]["max"].asInt(), 100);
    EXPECT_EQ(args[1]["default"].asString(), "70");

    EXPECT_EQ(args[2]["contentListUrl"].asString(), "api/playlists/playable");
    EXPECT_TRUE(args[2]["allowBlanks"].asBool());
    EXPECT_FALSE(args[2].isMember("contents"));
    EXPECT_FALSE(args[2].isMember("min"));

    ASSERT_EQ(args[3]["contents"].size(), 2u);
    EXPECT_EQ(args[3]["contents"][1].asString(), "b");
    EXPECT_FALSE(args[3].isMember("allowBlanks"));
    EXPECT_FALSE(args[3].isMember("default"));

    EXPECT_TRUE(args[4]["adjustable"].asBool());
    EXPECT_EQ(args[4]["adjustableGetValueURL"].asString(), "api/level");
    EXPECT_TRUE(args[5]["adjustable"].asBool());
    EXPECT_FALSE(args[5].isMember("adjustableGetValueURL"));
}

TEST(CommandArgumentsTest, IntArgReadsDecimalsAndRefusesWhatDoesNotFitTheRange) {
    struct Case {
        std::vector<std::string> args;
        int min;
        int max;
        std::optional<int> value;
    };
    const Case cases[] = {
        { { "x", " +12abc" }, INT_MIN, INT_MAX, 12 },
        { { "x", "none" }, INT_MIN, INT_MAX, 0 },
        { { "x" }, INT_MIN, INT_MAX, 7 }, // absent: the fallback, whatever the range
        { { "x", "2147483647" }, INT_MIN, INT_MAX, INT_MAX },
        { { "x", "-2147483648" }, INT_MIN, INT_MAX, INT_MIN },
        { { "x", "2147483648" }, INT_MIN, INT_MAX, std::nullopt },
        { { "x", "-2147483649" }, INT_MIN, INT_MAX, std::nullopt },
        { { "x", "99999999999999999999" }, INT_MIN, INT_MAX, std::nullopt },
        { { "x", "4294967297" }, INT_MIN, INT_MAX, std::nullopt }, // would wrap to 1
        { { "x", "255" }, 1, 255, 255 },
        { { "x", "256" }, 1, 255, std::nullopt },
        { { "x", "0" }, 1, 255, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(Command::IntArg(c.args, 1, 7, c.min, c.max), c.value);
    }
}

TEST(CommandArgumentsTest, NumberArgRefusesTextsWithoutANumberAndAbsentArguments) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> value;
    };
    const Case cases[] = {
        { { "x", " \t-12ms" }, -12 },
        { { "x", "+0" }, 0 },
        { { "x", "none" }, std::nullopt },
        { { "x", "" }, std::nullopt },
        { { "x", "-" }, std::nullopt },
        { { "x", " " }, std::nullopt },
        { { "x", "2147483648" }, std::nullopt },
        { { "x" }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(Command::NumberArg(c.args, 1), c.value);
    }
    EXPECT_EQ(Command::NumberArg({ "6" }, 0, 1, 5), std::nullopt);
}

TEST(CommandArgumentsTest, ARefusedIntArgAnswersAnErrorNamingTheArgumentShortly) {
    struct Named : Command {
        Named() : Command("Named") { args.emplace_back("count", "int", "Count"); }
        std::unique_ptr<Result> run(const std::vector<std::string>&) override { return nullptr; }
    } command;
    std::unique_ptr<Command::Result> named = command.BadIntArg({ "9e99" }, 0, 1, 5);
    EXPECT_TRUE(named->isError());
    EXPECT_EQ(named->get(), "Invalid argument count: '9e99' is not a whole number from 1 to 5");
    // Past the described arguments the position names it; a huge text is cut.
    std::unique_ptr<Command::Result> unnamed = command.BadIntArg({ "", std::string(5000, '9') }, 1);
    EXPECT_EQ(unnamed->get(), "Invalid argument 2: '" + std::string(100, '9') +
                                  "... (5000 bytes)' is not a whole number from -2147483648 to 2147483647");
}

} // namespace
