// Tests of the remote commands: which command each runs on the other player,
// that arguments go there exactly as given, and that a wrong count sends
// nothing.

#include "commands/RemoteCommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace {

// Stands in for the "URL" command: records what it was asked to fetch.
class RecordingURLCommand : public Command {
public:
    // The name matters: the remote commands reach this object through the registry under "URL".
    RecordingURLCommand() : Command("URL") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        calls.push_back(args);
        return std::make_unique<Result>("remote answer");
    }
    // One entry per fetch, oldest first, each holding the address, the method and the body.
    std::vector<std::vector<std::string>> calls;
};

class RemoteCommandsTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The registry is shared by the whole program, so it is cleared before and after each
        // test; otherwise another "URL" command could be there.
        registry.Cleanup();
        url = new RecordingURLCommand();
        registry.addCommand(url);
        // Adds the commands under test to the same registry that holds the recording command, so
        // nothing goes over the network.
        AddRemoteCommands(registry);
    }
    void TearDown() override {
        registry.Cleanup();
        LoggedTest::TearDown();
    }

    CommandManager& registry = CommandManager::INSTANCE;
    // Used to read the calls while the command is registered, and not touched after the Cleanup in
    // TearDown.
    RecordingURLCommand* url = nullptr;
};

TEST_F(RemoteCommandsTest, EachPostsItsRemoteCommandWithTheArgumentsAsGiven) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* route;
        const char* body;
    };
    // The first argument becomes the host and is left out of the body, so "Remote Effect Stop"
    // with only a host posts an empty list. The other arguments stay JSON strings, even numbers:
    // "7" is sent as ["7"]. The route is the other player's command name with spaces as %20, and
    // it can differ from the local one, as with "Start Playlist".
    const Case cases[] = {
        { "Remote Trigger Command Preset", { "10.0.0.2", "Show" }, "Trigger%20Command%20Preset", R"(["Show"])" },
        { "Remote Trigger Command Preset Slot", { "10.0.0.2", "7" }, "Trigger%20Command%20Preset%20Slot",
          R"(["7"])" },
        // Four of the five arguments of the remote command, in order.
        { "Remote Effect Start", { "player2", "Tree", "11", "false", "true" }, "Effect%20Start",
          R"(["Tree","11","false","true"])" },
        { "Remote Effect Stop", { "player2" }, "Effect%20Stop", "[]" },
        // Texts go unchanged: commas, quotes and empty texts included.
        { "Remote Run Script", { "player2", "a b.sh", "x,\"y\"", "" }, "Run%20Script", R"(["a b.sh","x,\"y\"",""])" },
        { "Remote FSEQ Effect Start", { "player2", "show", "1" }, "FSEQ%20Effect%20Start", R"(["show","1"])" },
        // The loop default is for user interfaces: nothing fills it in.
        { "Remote Playlist Start", { "player2", "Main" }, "Start%20Playlist", R"(["Main"])" },
        { "Remote Playlist Start", { "player2", "Main", "true", "true", "extra" }, "Start%20Playlist",
          R"(["Main","true","true","extra"])" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run by name through the registry, so the registered names are tested as well.
        auto result = registry.run(c.name, c.args);
        EXPECT_FALSE(result->isError());
        // The text of the "URL" command's result comes back unchanged.
        EXPECT_EQ(result->get(), "remote answer");
        // back() on an empty vector is undefined, so the test must stop here if nothing was
        // fetched.
        ASSERT_FALSE(url->calls.empty());
        // The body is compared as text, so it has to be compact JSON without spaces.
        EXPECT_EQ(url->calls.back(), (std::vector<std::string>{
                                         "http://" + c.args[0] + ":32322/command/" + c.route, "POST", c.body }));
    }
    // Looking at the last call alone would miss extra ones; the total shows one fetch per case.
    EXPECT_EQ(url->calls.size(), std::size(cases));
}

TEST_F(RemoteCommandsTest, AWrongArgumentCountAnswersNotFoundAndSendsNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // The two preset commands take an exact count, so they are tried with too few and too many.
    // The others are tried only without the host.
    const Case cases[] = {
        { "Remote Trigger Command Preset", { "10.0.0.2" } },
        { "Remote Trigger Command Preset", { "10.0.0.2", "Show", "extra" } },
        { "Remote Trigger Command Preset Slot", {} },
        { "Remote Trigger Command Preset Slot", { "10.0.0.2", "1", "2" } },
        { "Remote Effect Start", {} },
        { "Remote Effect Stop", {} },
        { "Remote Run Script", {} },
        { "Remote FSEQ Effect Start", {} },
        { "Remote Playlist Start", {} },
    };
    for (const Case& c : cases) {
        // Names repeat in the table, so the count tells the cases apart.
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.args.size()));
        auto result = registry.run(c.name, c.args);
        EXPECT_TRUE(result->isError());
        EXPECT_TRUE(result->isDone());
        EXPECT_EQ(result->get(), "Not found");
        EXPECT_EQ(result->contentType(), "text/plain");
    }
    // Calls add up over the loop, so one check at the end covers every case.
    EXPECT_TRUE(url->calls.empty());
}

} // namespace
