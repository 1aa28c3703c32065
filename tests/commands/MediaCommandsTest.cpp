// Tests of the volume commands and of "URL", whose requests go to a local
// server inside a private network namespace.

#include "commands/MediaCommands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <thread>

#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "support/StubProgram.h"
#include "support/TestFiles.h"
#include "support/LocalServerTest.h"
#include "support/TestNetNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;

class VolumeCommandsTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        registry.Cleanup();
        AddMediaCommands(registry);
    }
    void TearDown() override {
        registry.Cleanup();
        setVolume(70);
        LoggedTest::TearDown();
    }

    CommandManager& registry = CommandManager::INSTANCE;
    // The machine's mixer is never touched.
    StubProgram amixer{ "amixer" };
};

TEST_F(VolumeCommandsTest, EachCommandMovesTheVolumeWithinItsBounds) {
    struct Case {
        const char* command;
        std::vector<std::string> args;
        int before;
        int after;
    } cases[] = {
        { "Volume Set", { "150" }, 50, 100 },
        { "Volume Set", { "-5" }, 50, 0 },
        { "Volume Set", { "35" }, 50, 35 },
        // Read as strtol reads: up to the first non-digit.
        { "Volume Set", { "42abc" }, 50, 42 },
        { "Volume Set", { " +7" }, 50, 7 },
        { "Volume Increase", { "10" }, 95, 100 },
        { "Volume Increase", { "10" }, 50, 60 },
        { "Volume Adjust", { "-20" }, 10, 0 },
        { "Volume Adjust", { "15" }, 10, 25 },
        { "Volume Decrease", { "10" }, 40, 30 },
        { "Volume Decrease", { "-10" }, 40, 50 },
        // The extremes of a whole number do not overflow the sum.
        { "Volume Decrease", { "-2147483648" }, 40, 100 },
        { "Volume Adjust", { "2147483647" }, 90, 100 },
        { "Volume Adjust", { "-2147483648" }, 90, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args[0] + " at " + std::to_string(c.before));
        setVolume(c.before);
        std::unique_ptr<Command::Result> result = registry.run(c.command, c.args);
        EXPECT_FALSE(result->isError());
        EXPECT_TRUE(result->isDone());
        EXPECT_EQ(result->get(), "Volume Set");
        EXPECT_EQ(result->contentType(), "text/plain");
        EXPECT_EQ(getVolume(), c.after);
    }
}

TEST_F(VolumeCommandsTest, OtherThanOneArgumentChangesNothing) {
    for (const char* command : { "Volume Set", "Volume Adjust", "Volume Increase", "Volume Decrease" }) {
        for (const std::vector<std::string>& args : { std::vector<std::string>{}, { "10", "20" } }) {
            SCOPED_TRACE(std::string(command) + " with " + std::to_string(args.size()) + " arguments");
            setVolume(50);
            std::unique_ptr<Command::Result> result = registry.run(command, args);
            EXPECT_TRUE(result->isError());
            EXPECT_EQ(result->get(), "Not found");
            EXPECT_EQ(result->contentType(), "text/plain");
            EXPECT_EQ(getVolume(), 50);
        }
    }
}

// A number no whole number holds is refused rather than wrapped, and a text
// that holds no number is refused rather than read as 0, which would mute
// the show.
TEST_F(VolumeCommandsTest, WhatIsNoWholeNumberIsRefusedAndTheVolumeStands) {
    for (const char* command : { "Volume Set", "Volume Adjust", "Volume Increase", "Volume Decrease" }) {
        for (const char* text : { "loud", "", " ", "-", "99999999999", "-2147483649" }) {
            SCOPED_TRACE(std::string(command) + " '" + text + "'");
            setVolume(50);
            std::unique_ptr<Command::Result> result = registry.run(command, { text });
            EXPECT_TRUE(result->isError());
            EXPECT_EQ(result->get(), std::string("Invalid argument volume: '") + text +
                                         "' is not a whole number from " + std::to_string(INT_MIN) + " to " +
                                         std::to_string(INT_MAX));
            EXPECT_EQ(getVolume(), 50);
        }
    }
}

// Requests to a server of the test's own; the Command logger writes its
// debug lines to the scratch log.
class URLCommandTest : public LocalServerTest<LoggedTest> {
protected:
    URLCommandTest() : LocalServerTest(&LOG_COMMAND) {}

    std::unique_ptr<Command::Result> Run(const std::vector<std::string>& args) { return URLCommand().run(args); }

    // Polls as the HTTP command resource does; false when the result was not
    // done within the deadline.
    static bool WaitDone(Command::Result& result, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        auto end = Clock::now() + deadline;
        while (!result.isDone()) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

};

TEST_F(URLCommandTest, OnlyAnExactPOSTSendsTheData) {
    struct Case {
        std::vector<std::string> args;
        const char* method;
        const char* body;
    } cases[] = {
        { { "POST", "a=1&b=two" }, "POST", "a=1&b=two" },
        { { "POST" }, "POST", "" },
        { { "post", "a=1" }, "GET", "" },
        { { "", "a=1" }, "GET", "" },
        { { "GET", "a=1" }, "GET", "" },
        { {}, "GET", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no method" : "method '" + c.args[0] + "'");
        TestHttpServer fresh;
        ASSERT_TRUE(fresh.start());
        fresh.setReply("200 OK", "answer");
        std::vector<std::string> args = { fresh.url("/path?x=1") };
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::unique_ptr<Command::Result> result = Run(args);
        ASSERT_TRUE(WaitDone(*result));
        EXPECT_FALSE(result->isError());
        EXPECT_EQ(result->get(), "answer");
        std::vector<std::string> requests = fresh.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].substr(0, requests[0].find(' ')), c.method);
        EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n") + 4), c.body);
    }
}

TEST_F(URLCommandTest, ContentTypeComesFromTheReply) {
    std::unique_ptr<Command::Result> plain = Run({ server.url("/") });
    // Until the reply is in, the type is plain text.
    EXPECT_EQ(plain->contentType(), "text/plain");
    ASSERT_TRUE(WaitDone(*plain));
    EXPECT_EQ(plain->contentType(), "text/plain");

    server.setResponder([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                           "Connection: close\r\n\r\n{\"ok\":true}");
    });
    std::unique_ptr<Command::Result> json = Run({ server.url("/") });
    ASSERT_TRUE(WaitDone(*json));
    EXPECT_EQ(json->contentType(), "application/json");
    EXPECT_EQ(json->get(), "{\"ok\":true}");

    // An error page is an answer like any other.
    server.setReply("404 Not Found", "no such page");
    std::unique_ptr<Command::Result> missing = Run({ server.url("/") });
    ASSERT_TRUE(WaitDone(*missing));
    EXPECT_FALSE(missing->isError());
    EXPECT_EQ(missing->get(), "no such page");
}

TEST_F(URLCommandTest, UnreachableHostsCompleteWithNothing) {
    // Nothing listens on the discard port in a fresh namespace.
    std::unique_ptr<Command::Result> refused = Run({ "http://127.0.0.1:9/" });
    ASSERT_TRUE(WaitDone(*refused));
    EXPECT_FALSE(refused->isError());
    EXPECT_EQ(refused->get(), "");
    EXPECT_EQ(refused->contentType(), "text/plain");

    // A host that never answers is given up after the connect time-out, not
    // libcurl's own minutes.
    auto start = Clock::now();
    std::unique_ptr<Command::Result> silent = Run({ std::string("http://") + TestNetNamespace::SILENT_HOST + "/" });
    ASSERT_TRUE(WaitDone(*silent, std::chrono::seconds(120)));
    // The 2 s connect limit, not the request's 30 s: the bound sits just
    // short of those, so a loaded machine does not reach it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
    EXPECT_EQ(silent->get(), "");
}

TEST_F(URLCommandTest, DroppingAnUnfinishedRequestCutsItOffWithinASecond) {
    // The server reads the request and never answers.
    server.setResponder([](const std::string&) { return std::string(); });
    std::unique_ptr<Command::Result> result = Run({ server.url("/stall") });
    EXPECT_FALSE(result->isDone());
    auto start = Clock::now();
    result.reset();
    // About one second, not the request's 30 s: the bound sits just short
    // of those, so a loaded machine does not reach it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
}

TEST_F(URLCommandTest, ReadsNoLocalFiles) {
    std::string secret = Path("secret.txt");
    std::ofstream(secret) << "local secret";
    for (std::string url : { "file://" + secret, "FILE://" + secret }) {
        SCOPED_TRACE(url);
        std::unique_ptr<Command::Result> result = Run({ url });
        ASSERT_TRUE(WaitDone(*result));
        EXPECT_EQ(result->get(), "");
    }
}

TEST_F(URLCommandTest, NoAddressIsAnErrorAndPasswordsStayOutOfTheLog) {
    std::unique_ptr<Command::Result> none = Run({});
    EXPECT_TRUE(none->isError());
    EXPECT_TRUE(none->isDone());

    std::string url = server.url("/");
    url.insert(url.find("//") + 2, "show:hunter2@");
    std::unique_ptr<Command::Result> result = Run({ url });
    ASSERT_TRUE(WaitDone(*result));
    EXPECT_EQ(result->get(), "fine");
    std::string log = LogText();
    EXPECT_NE(log.find("URL: \"http://***@127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

} // namespace
