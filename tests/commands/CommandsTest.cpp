// Tests of the command registry: lookup, replacement, the three run forms,
// clean-up ownership and command descriptions.

#include "commands/Commands.h"

#include <gtest/gtest.h>

#include <json/json.h>

namespace {

// Answers its own tag and the arguments it got; tells when it is deleted.
class EchoCommand : public Command {
public:
    EchoCommand(const std::string& name, const std::string& tag, bool* deleted = nullptr)
        : Command(name), tag(tag), deleted(deleted) {}
    ~EchoCommand() override {
        if (deleted) {
            *deleted = true;
        }
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::string text = tag + ":";
        for (const std::string& arg : args) {
            text += "[" + arg + "]";
        }
        return std::make_unique<Result>(text);
    }

    std::string tag;
    bool* deleted;
};

class CommandManagerTest : public ::testing::Test {
protected:
    void SetUp() override { CommandManager::INSTANCE.Cleanup(); }
    void TearDown() override { CommandManager::INSTANCE.Cleanup(); }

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

} // namespace
