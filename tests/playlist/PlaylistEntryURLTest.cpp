// The URL entry against a server of the test's own: what the server sees of
// GET and POST requests, that any answer counts, which addresses and answers
// are refused, that the handle leaves the process's signals alone, and that a
// silent server holds the playlist no longer than the time-out.

#include "playlist/PlaylistEntryURL.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>

#include <json/json.h>

#include "playlist/PlaylistFixture.h"
#include "support/LocalServerTest.h"
#include "support/TestNetNamespace.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class PlaylistEntryURLTest : public LocalServerTest<PlaylistFixture> {
protected:
    static Json::Value Url(const std::string& url, const std::string& method = "",
                           const Json::Value& data = Json::Value()) {
        Json::Value config = Entry("url");
        config["url"] = url;
        if (!method.empty())
            config["method"] = method;
        if (!data.isNull())
            config["data"] = data;
        return config;
    }

    // Plays one entry made from `config`; StartPlaying's result.
    static int Play(Json::Value config) {
        PlaylistEntryURL entry(nullptr);
        EXPECT_EQ(entry.Init(config), 1);
        int result = entry.StartPlaying();
        EXPECT_TRUE(entry.IsFinished()) << "never seen playing, whatever the outcome";
        return result;
    }

    static std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

};

TEST_F(PlaylistEntryURLTest, RequestsAsTheServerSeesThem) {
    const std::string longBody(5000, 'b');
    struct Case {
        const char* name;
        Json::Value config;
        std::string requestLine;
        std::string body;
    };
    const Case cases[] = {
        { "get", Url(server.url("/on")), "GET /on HTTP/1.1", "" },
        { "other methods get, data unsent", Url(server.url("/on"), "PUT", "x=1"), "GET /on HTTP/1.1", "" },
        { "post", Url(server.url("/set"), "POST", "level=5"), "POST /set HTTP/1.1", "level=5" },
        { "post cut", Url(server.url("/set"), "POST", longBody), "POST /set HTTP/1.1", longBody.substr(0, 4096) },
        { "%t in both", Url(server.url("/%t/x"), "POST", "kind=%t"), "POST /url/x HTTP/1.1", "kind=url" },
    };
    for (const Case& c : cases) {
        size_t before = server.requests().size();
        EXPECT_EQ(Play(c.config), 1) << c.name;
        ASSERT_EQ(server.requests().size(), before + 1) << c.name;
        std::string request = server.requests().back();
        EXPECT_EQ(request.substr(0, request.find("\r\n")), c.requestLine) << c.name;
        EXPECT_EQ(BodyOf(request), c.body) << c.name;
        EXPECT_THAT(request, Not(HasSubstr("User-Agent"))) << c.name;
    }
}

TEST_F(PlaylistEntryURLTest, AnyAnswerIsSuccessAndConfigReportsTheEntry) {
    server.setReply("500 Internal Server Error", "broken");
    PlaylistEntryURL entry(nullptr);
    Json::Value config = Url(server.url("/x"), "GET", "unused");
    ASSERT_EQ(entry.Init(config), 1);
    EXPECT_EQ(entry.StartPlaying(), 1);
    EXPECT_EQ(entry.GetResponse(), "broken");
    EXPECT_EQ(entry.GetPlayCount(), 1);
    Json::Value reported = entry.GetConfig();
    EXPECT_EQ(reported["url"], server.url("/x"));
    EXPECT_EQ(reported["method"], "GET");
    EXPECT_EQ(reported["data"], "unused") << "from the entry's own JSON";
}

TEST_F(PlaylistEntryURLTest, OnlyWebAddressesAndBoundedAnswersAreTaken) {
    std::string secretFile = Path("secret");
    WriteText(secretFile, "do not read");
    TestHttpServer redirecting;
    ASSERT_TRUE(redirecting.start());
    redirecting.setResponder([&](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: file://" + secretFile + "\r\nContent-Length: 0\r\n\r\n";
    });
    TestHttpServer huge;
    ASSERT_TRUE(huge.start());
    huge.setReply("200 OK", std::string(PlaylistTransfer::MAX_ANSWER + 1, 'x'));

    struct Case {
        const char* name;
        std::string url;
        int result;
        std::string response;
    };
    const Case cases[] = {
        { "local file", "file://" + secretFile, 0, "" },
        { "other protocol", "gopher://127.0.0.1:" + std::to_string(server.port) + "/", 0, "" },
        { "redirect to a file is not followed", redirecting.url("/"), 1, "" },
        { "answer above the cap", huge.url("/"), 0, "" },
    };
    for (const Case& c : cases) {
        PlaylistEntryURL entry(nullptr);
        Json::Value config = Url(c.url);
        ASSERT_EQ(entry.Init(config), 1) << c.name;
        EXPECT_EQ(entry.StartPlaying(), c.result) << c.name;
        EXPECT_EQ(entry.GetResponse(), c.response) << c.name;
    }
    EXPECT_THAT(LogText(), Not(HasSubstr("do not read")));
    EXPECT_THAT(LogText(), HasSubstr("Answer is larger than 1048576 bytes"));
}

TEST_F(PlaylistEntryURLTest, UserAndPasswordReachTheServerButNotTheLog) {
    std::string url = "http://lamp:s3cr3t@127.0.0.1:" + std::to_string(server.port) + "/on";
    EXPECT_EQ(Play(Url(url)), 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(server.requests()[0], HasSubstr("Authorization: Basic bGFtcDpzM2NyM3Q="));
    EXPECT_THAT(LogText(), HasSubstr("***@127.0.0.1"));
    EXPECT_THAT(LogText(), Not(HasSubstr("s3cr3t")));
}

void NoteBrokenPipe(int) {}

// Without no-signal mode libcurl swaps the process's SIGPIPE action while
// it works, under every other thread's feet.
TEST_F(PlaylistEntryURLTest, TheRequestLeavesTheProcesssSignalActionsAlone) {
    struct sigaction own{};
    own.sa_handler = NoteBrokenPipe;
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGPIPE, &own, &previous), 0);
    bool swapped = false;
    server.setResponder([&](const std::string&) {
        struct sigaction during{};
        sigaction(SIGPIPE, nullptr, &during);
        swapped = during.sa_handler != NoteBrokenPipe;
        return TestHttpServer::response("200 OK", "fine");
    });
    EXPECT_EQ(Play(Url(server.url("/x"))), 1);
    EXPECT_FALSE(swapped);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(PlaylistEntryURLTest, ASilentServerHoldsThePlaylistForTheTimeOutOnly) {
    server.setResponder([](const std::string&) { return std::string(); });
    WritePlaylist("show", Document(Json::Value(), Entries({ Url(server.url("/slow")), Mark("after") }), Json::Value()));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(top->Play("show", 0, -1, -1, -1), 1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(90));
    EXPECT_THAT(LogText(), HasSubstr("curl_easy_perform() failed: Timeout was reached"));
    Pass();
    EXPECT_THAT(Marked(), ElementsAre("after"));
    RunUntilIdle();
}

} // namespace
