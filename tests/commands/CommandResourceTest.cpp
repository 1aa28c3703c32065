// Tests of the command resource (/command, /commands) through the daemon's
// API server on port 32322, on loopback inside a private network namespace,
// with commands of the tests' own.

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/Commands.h"
#include "common.h"
#include "httpAPI.h"
#include "support/TestCommands.h"
#include "support/TestFiles.h"
#include "support/TestHttp.h"
#include "support/TestNetNamespace.h"
#include "support/TestTime.h"

namespace {

// Used for the raw socket connections; Url spells out the same number, so the two have to change
// together.
constexpr uint16_t API_PORT = 32322;

// Appends the path as it stands: it needs its leading slash, and spaces already written as %20.
std::string Url(const std::string& path) {
    return "http://127.0.0.1:32322" + path;
}

// A result that is done on its `doneAfter`-th isDone call (never when 0);
// counts the calls and tells when it is deleted.
class LaterResult : public Command::Result {
public:
    // Keeps references to the counters of the command that made it, so the command has to outlive
    // its results.
    LaterResult(int doneAfterCalls, std::atomic<int>& callCount, std::atomic<bool>& deletedFlag)
        : Result("{\"late\": true}", "application/json"), doneAfter(doneAfterCalls), calls(callCount),
          deleted(deletedFlag) {}
    // The flag is how a test learns that the server has let go of the result, which happens
    // outside the test's own thread.
    ~LaterResult() override { deleted = true; }

    // With `doneAfter` 30, calls 1 to 29 return false and call 30 and later ones true. With 0, the
    // count is already 1 at the first comparison and the second condition is off, so it stays
    // false.
    bool isDone() override { return ++calls == doneAfter || (doneAfter > 0 && calls > doneAfter); }

private:
    int doneAfter;
    std::atomic<int>& calls;
    std::atomic<bool>& deleted;
};

// Holds the counters itself because the result is gone by the time a test reads them.
class LaterCommand : public Command {
public:
    LaterCommand(const std::string& name, int doneAfterCalls) : Command(name), doneAfter(doneAfterCalls) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        // Each run starts counting afresh, so a GET and a POST in one test can be checked
        // separately. The counters are shared by all results, so this suits one run at a time.
        calls = 0;
        deleted = false;
        return std::make_unique<LaterResult>(doneAfter, calls, deleted);
    }

    int doneAfter;
    std::atomic<int> calls{ 0 };
    std::atomic<bool> deleted{ false };
};

// Fails in two ways: without arguments it returns an ErrorResult, with one it throws. The server
// has to turn both into a 500 answer.
class FailingCommand : public Command {
public:
    explicit FailingCommand(const std::string& name) : Command(name) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        if (!args.empty()) {
            throw std::runtime_error("bad " + args[0]);
        }
        return std::make_unique<ErrorResult>("Cannot do that");
    }
};

// Holds every run until `needed` runs are inside at once (10 s at most).
class GateCommand : public Command {
public:
    GateCommand(const std::string& name, int neededInside) : Command(name), needed(neededInside) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        // The wait below releases this lock, which is what lets the other runs enter while the
        // earlier ones are held.
        std::unique_lock lock(mutex);
        // The count is not lowered again, so once `needed` is reached later runs pass straight
        // through.
        inside++;
        changed.notify_all();
        // The condition is checked before waiting, so the run that completes the group goes on at
        // once. After 10 seconds without enough company it is false and the answer becomes
        // "alone".
        bool together = changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= needed; });
        return std::make_unique<Result>(together ? "together" : "alone");
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    const int needed;
};

// Stands in for the "URL" command: a blocking POST with libcurl.
class PostingURLCommand : public Command {
public:
    PostingURLCommand() : Command("URL") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        // The arguments arrive as URL, method and body, while httpRequest wants the method first.
        // at() throws if the caller passed fewer than three.
        HttpAnswer answer = httpRequest(args.at(1), args.at(0), args.at(2));
        return std::make_unique<Result>(std::to_string(answer.status) + " " + answer.body);
    }
};

class CommandResourceTest : public NetNamespaceTest<LoggedTest> {
protected:
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here;
        // otherwise the server would be started without its private network.
        if (IsSkipped()) {
            return;
        }
        // The registry is shared by the whole process; emptying it makes the counts in the tests
        // exact.
        registry.Cleanup();
        echo = new EchoCommand("Echo", "e");
        // The range is there to be listed in the description. It does not restrict requests: a
        // later case passes "a" to Echo and still expects it to run.
        Command::CommandArg value("value", "int", "Value");
        value.min = 0;
        value.max = 100;
        echo->args = { value };
        registry.addCommand(echo);
        registry.addCommand(new EchoCommand("Volume Set", "v"));
        api = std::make_unique<APIServer>();
        ASSERT_TRUE(api->Init());
    }
    void TearDown() override {
        // The server goes first, so that no request can reach a command while the registry is
        // being emptied. After a skipped SetUp the pointer is null and this does nothing.
        api.reset();
        registry.Cleanup();
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    CommandManager& registry = CommandManager::INSTANCE;
    EchoCommand* echo = nullptr;
    std::unique_ptr<APIServer> api;
};

TEST_F(CommandResourceTest, ListsAndDescribesCommands) {
    EXPECT_EQ(LoadJsonFromString(httpRequest("GET", Url("/commands")).body).size(), 2u);
    // The list follows changes of the registry.
    auto* hidden = new EchoCommand("Hidden", "h");
    // A hidden command is registered but not listed: of the four commands now present, the list
    // shows three.
    hidden->isHidden = true;
    registry.addCommand(hidden);
    registry.addCommand(new EchoCommand("all lower", "a"));

    HttpAnswer list = httpRequest("GET", Url("/commands"));
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.contentType, "application/json");
    EXPECT_EQ(list.body, SaveJsonToString(registry.getDescriptions(), "  "));
    Json::Value descriptions = LoadJsonFromString(list.body);
    ASSERT_EQ(descriptions.size(), 3u);
    // The order is by bytes, where capitals come before small letters, so "all lower" is last
    // although it begins with an "a".
    EXPECT_EQ(descriptions[0]["name"].asString(), "Echo");
    EXPECT_EQ(descriptions[0]["args"][0]["max"].asInt(), 100);
    EXPECT_EQ(descriptions[1]["name"].asString(), "Volume Set");
    EXPECT_EQ(descriptions[2]["name"].asString(), "all lower");

    // The %20 is decoded before the lookup, and the answer is the same object that the list holds
    // for this command.
    HttpAnswer one = httpRequest("GET", Url("/commands/Volume%20Set"));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.contentType, "application/json");
    EXPECT_EQ(LoadJsonFromString(one.body), descriptions[1]);

    // An unknown name and a known name with a further segment are both 404.
    for (const char* path : { "/commands/Nope", "/commands/Echo/more" }) {
        SCOPED_TRACE(path);
        HttpAnswer missing = httpRequest("GET", Url(path));
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "Not Found");
        EXPECT_EQ(missing.contentType, "text/plain");
    }
}

TEST_F(CommandResourceTest, RunsCommandsByGetAndPost) {
    // A null `body` sends no body at all, while "" posts an empty one. In a GET path empty
    // segments are dropped and escapes decoded, so a//b%20c/ gives [a][b c]. A POST to a named
    // command takes its arguments from the JSON array and ignores further path segments; a null in
    // the array becomes an empty text.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* expected;
    } cases[] = {
        { "GET", "/command/Volume%20Set/50", nullptr, "v:[50]" },
        { "GET", "/command/Echo/a//b%20c/", nullptr, "e:[a][b c]" },
        { "GET", "/command/Echo", nullptr, "e:" },
        { "POST", "/command/Volume%20Set", R"(["50"])", "v:[50]" },
        { "POST", "/command/Volume%20Set", "[50]", "v:[50]" },
        { "POST", "/command/Echo/ignored/segments", R"([true, 2.5, null])", "e:[true][2.5][]" },
        { "POST", "/command/Echo", "", "e:" },
        { "POST", "/command/Echo", " \n", "e:" },
        { "POST", "/command", R"({"command": "Volume Set", "args": [50]})", "v:[50]" },
        { "POST", "/command", R"({"command": "Echo", "multisyncCommand": false, "name": "p", "presetSlot": 2})",
          "e:" },
        { "POST", "/command", R"({"command": "Echo", "multisyncCommand": true})", "Command Sent" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        std::string body = c.body ? c.body : "";
        HttpAnswer answer = c.body ? httpRequest(c.method, Url(c.path), body) : httpRequest(c.method, Url(c.path));
        EXPECT_EQ(answer.status, 200) << answer.error;
        EXPECT_EQ(answer.body, c.expected);
        EXPECT_EQ(answer.contentType, "text/plain");
    }
}

TEST_F(CommandResourceTest, ErrorsAndUnknownPaths) {
    registry.addCommand(new FailingCommand("Failing"));

    // The status depends on where the unknown name stands: in the path it is 404, since nothing is
    // found there, but in the JSON body of /command it is 500 with "No Command". A body of null
    // counts as a command with an empty name.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        long status;
        const char* expected;
    } cases[] = {
        { "GET", "/command", nullptr, 404, "Not Found" },
        { "GET", "/command/", nullptr, 404, "Not Found" },
        { "GET", "/command/Nope/1", nullptr, 404, "Not Found" },
        { "POST", "/command/Nope", "[]", 404, "Not Found" },
        { "POST", "/command", R"({"command": "Nope"})", 500, "No Command: Nope" },
        { "POST", "/command", "null", 500, "No Command: " },
        { "POST", "/commands", "[]", 404, "Not Found" },
        { "POST", "/commandPresets", "[]", 404, "Not Found" },
        { "GET", "/commandsX", nullptr, 404, "Not Found" },
        { "GET", "/nothing/here", nullptr, 404, "Not Found" },
        { "GET", "/command/Failing", nullptr, 500, "Cannot do that" },
        { "POST", "/command/Failing", "[]", 500, "Cannot do that" },
        { "GET", "/command/Failing/thing", nullptr, 500, "Error running command Failing: bad thing" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        std::string body = c.body ? c.body : "";
        HttpAnswer answer = c.body ? httpRequest(c.method, Url(c.path), body) : httpRequest(c.method, Url(c.path));
        EXPECT_EQ(answer.status, c.status) << answer.error;
        EXPECT_EQ(answer.body, c.expected);
        EXPECT_EQ(answer.contentType, "text/plain");
    }
    // The server is still there after the failures.
    EXPECT_EQ(httpRequest("GET", Url("/command/Echo/1")).body, "e:[1]");
}

TEST_F(CommandResourceTest, BadBodiesRunNothing) {
    // Text that does not parse gives 400; JSON that parses but has the wrong shape gives 500 and
    // names the problem. Arguments are numbered from 1, so the object in [1, {"a": 2}] is argument
    // 2.
    struct Case {
        const char* path;
        const char* body;
        long status;
        const char* expected;
    } cases[] = {
        { "/command", "{not json", 400, "Error parsing POST content" },
        { "/command", R"({"command": "Echo", "args": [1})", 400, "Error parsing POST content" },
        { "/command/Echo", "[50,", 400, "Error parsing POST content" },
        { "/command/Echo", "not json at all", 400, "Error parsing POST content" },
        { "/command", R"({"command": 5})", 500, "Invalid command: \"command\" is not a text" },
        { "/command", R"({"command": "Echo", "args": "50"})", 500, "Invalid command: \"args\" is not an array" },
        { "/command", R"({"command": "Echo", "args": [[50]]})", 500,
          "Invalid command: argument 1 is an array or an object" },
        { "/command", R"({"command": "Echo", "args": [1, {"a": 2}]})", 500,
          "Invalid command: argument 2 is an array or an object" },
        { "/command", R"({"command": "Echo", "multisyncCommand": 1})", 500,
          "Invalid command: \"multisyncCommand\" is not true or false" },
        { "/command", R"([{"command": "Echo"}])", 500, "Invalid command: not a JSON object" },
        { "/command", "42", 500, "Invalid command: not a JSON object" },
        { "/command/Echo", R"({"0": "50"})", 500, "Invalid command: \"args\" is not an array" },
        { "/command/Echo", R"(["50", ["x"]])", 500, "Invalid command: argument 2 is an array or an object" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        HttpAnswer answer = httpRequest("POST", Url(c.path), std::string(c.body));
        EXPECT_EQ(answer.status, c.status) << answer.error;
        EXPECT_EQ(answer.body, c.expected);
    }
    // Several bodies name Echo and start with a good argument, so zero runs shows that the whole
    // body is checked before the command is called.
    EXPECT_EQ(echo->runs, 0);
}

TEST_F(CommandResourceTest, WaitsForAResultThatCompletesLater) {
    // The result reports done on its 30th poll, so the request has to be held open in the
    // meantime.
    auto* later = new LaterCommand("Later", 30);
    registry.addCommand(later);

    HttpAnswer get = httpRequest("GET", Url("/command/Later"));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "{\"late\": true}");
    // A GET answer is labelled text/plain even though the result itself carries application/json.
    EXPECT_EQ(get.contentType, "text/plain");
    // Exactly 30 means that polling stops at the first true.
    EXPECT_EQ(later->calls, 30);
    // The answer goes out before the poller deletes the result.
    EXPECT_TRUE(eventually([&] { return later->deleted.load(); }));

    // POST answers carry the result's own content type.
    HttpAnswer post = httpRequest("POST", Url("/command"), std::string(R"({"command": "Later"})"));
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.contentType, "application/json");
}

TEST_F(CommandResourceTest, GivesUpOnAResultAfterAThousandPolls) {
    // With 0 the result is never done, which leaves the server's own limit as the only way out.
    auto* never = new LaterCommand("Never", 0);
    registry.addCommand(never);

    for (const char* method : { "GET", "POST" }) {
        SCOPED_TRACE(method);
        HttpAnswer answer = std::string(method) == "GET" ? httpRequest("GET", Url("/command/Never"))
                                                         : httpRequest("POST", Url("/command/Never"), std::string());
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, "Timeout running command");
        EXPECT_EQ(answer.contentType, "text/plain");
        // One poll before each of the 1000 sleeps and one after the last.
        EXPECT_TRUE(eventually([&] { return never->deleted.load(); }));
        // Read only after the deletion: from then on no poll can raise the count, and the next
        // round's run resets it.
        EXPECT_EQ(never->calls, 1001);
    }
}

TEST_F(CommandResourceTest, FiveCommandsRunAtOnce) {
    // Passes only if the server has all five runs inside the command at the same time; with fewer
    // threads the early ones would time out and answer "alone".
    registry.addCommand(new GateCommand("Gate", 5));

    // Sized before the threads start, so the elements do not move and each thread writes only its
    // own. They are read after the joins, so no lock is needed.
    std::vector<HttpAnswer> answers(5);
    std::vector<std::thread> clients;
    for (HttpAnswer& answer : answers) {
        clients.emplace_back([&answer] { answer = httpRequest("GET", Url("/command/Gate")); });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const HttpAnswer& answer : answers) {
        EXPECT_EQ(answer.body, "together");
    }
}

// Its results are done once the test opens it.
class LatchCommand : public Command {
public:
    class Latched : public Result {
    public:
        // Refers back to the command, so opening that one latch finishes all outstanding results
        // at their next poll.
        explicit Latched(LatchCommand& latch) : Result("released"), owner(latch) {}
        bool isDone() override { return owner.opened; }

    private:
        LatchCommand& owner;
    };

    explicit LatchCommand(const std::string& name) : Command(name) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        // The run returns at once, unlike GateCommand's. The waiting is left to the server's
        // polling of the result, and the count tells the test how many requests have got that far.
        runs++;
        return std::make_unique<Latched>(*this);
    }

    // Both members are atomic because the server's threads and the test's thread use them at the
    // same time.
    std::atomic<int> runs{ 0 };
    std::atomic<bool> opened{ false };
};

TEST_F(CommandResourceTest, FiveSlowCommandsDoNotBlockASixthRequest) {
    auto* latch = new LatchCommand("Slow");
    registry.addCommand(latch);

    std::vector<HttpAnswer> slow(5);
    std::vector<std::thread> clients;
    for (HttpAnswer& answer : slow) {
        clients.emplace_back([&answer] { answer = httpRequest("GET", Url("/command/Slow")); });
    }
    // Waits until all five are running, but only for 500 short sleeps, as the results themselves
    // are given up after a limited number of polls.
    for (int i = 0; i < 500 && latch->runs < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(latch->runs, 5);
    // Answered while all five still wait for their results (for up to a second).
    HttpAnswer sixth = httpRequest("GET", Url("/command/Echo/6"));
    // Opened before the joins: the clients would otherwise hang until the server gave up, and get
    // a timeout instead of "released".
    latch->opened = true;
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(sixth.body, "e:[6]");
    for (const HttpAnswer& answer : slow) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "released");
    }
}

TEST_F(CommandResourceTest, RemoteRunReachesThePlayersCommandRoute) {
    registry.addCommand(new PostingURLCommand());

    auto result = registry.runRemoteCommand("127.0.0.1", "Volume Set", { "a b", "7" });
    // The text is the status followed by the body. The space in the name and the one inside "a b"
    // both survive the trip, and the arguments stay separate.
    EXPECT_EQ(result->get(), "200 v:[a b][7]");
    auto missing = registry.runRemoteCommand("127.0.0.1", "No Such", {});
    // A 404 rather than a 500 shows that the name travels in the path and not in a JSON body to
    // /command.
    EXPECT_EQ(missing->get(), "404 Not Found");
}

TEST_F(CommandResourceTest, StoppedServerClosesThePort) {
    // Proves that the port was open beforehand, so the refusal below is due to the stop.
    EXPECT_EQ(httpRequest("GET", Url("/commands")).status, 200);
    // A bare connection that sends no request, to be left idle while the server goes down.
    int idle = connectToLoopback(API_PORT);
    ASSERT_GE(idle, 0);

    api.reset();
    EXPECT_EQ(connectToLoopback(API_PORT), -1);
    // errno still belongs to the failed connect above, so no other call that could change it may
    // come between the two lines.
    EXPECT_EQ(errno, ECONNREFUSED);
    // A connection left open is closed with the server.
    char byte;
    // read gives 0 after an orderly close and -1 after a reset, and either counts as closed; 1
    // would mean that data arrived.
    EXPECT_LE(read(idle, &byte, 1), 0);
    close(idle);
}

} // namespace
