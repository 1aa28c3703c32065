// The usage-statistics trigger: the ten-day rule on a test clock, the exact
// "Enabled" mode, and the empty post to the local web server it starts.

#include "UsageStats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "log.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestHttpServer.h"
#include "support/TestNetNamespace.h"
#include "support/TestTime.h"

namespace {

constexpr time_t TEN_DAYS = 10 * 24 * 60 * 60;

time_t testNow = 0;
time_t testClock() {
    return testNow;
}

// The last-publish time lives for the process, so every test starts a
// hundred days after the one before: the first call in each always finds
// ten days passed.
time_t freshStart() {
    static time_t next = 2000000000;
    next += 100 * 24 * 60 * 60;
    return next;
}

class UsageStatsTest : public DirectHttpTest<NetNamespaceTest<LoggedTest>> {
protected:
    void SetUp() override {
        DirectHttpTest<NetNamespaceTest<LoggedTest>>::SetUp();
        statsClock = testClock;
        LOG_GENERAL.level = LOG_LEVEL_DEBUG;
    }
    void TearDown() override {
        LOG_GENERAL.level = LOG_LEVEL_INFO;
        statsClock = [] { return time(nullptr); };
        SetSetting("statsPublish", "");
        DirectHttpTest<NetNamespaceTest<LoggedTest>>::TearDown();
    }

    size_t count(const std::string& message) {
        std::vector<std::string> messages = LogMessages();
        return std::count(messages.begin(), messages.end(), message);
    }
};

TEST_F(UsageStatsTest, PublishesAtMostOnceInTenDays) {
    const std::string tooSoon = "PublishStats called, but not been 10 days yet.";
    const std::string decided = "Not Publishing statistics as mode is ''";
    time_t start = freshStart();
    struct Step {
        time_t at;
        bool decides;
    };
    // The last-publish time moves on only when a call gets through.
    const Step steps[] = {
        { start, true },
        { start + 1, false },
        { start + TEN_DAYS - 1, false },
        { start + TEN_DAYS, true },
        { start + TEN_DAYS + 5, false },
        { start + 3 * TEN_DAYS, true },
    };
    size_t decisions = 0;
    size_t refusals = 0;
    for (const Step& step : steps) {
        testNow = step.at;
        PublishStatsBackground("normal");
        (step.decides ? decisions : refusals)++;
        EXPECT_EQ(count(decided), decisions) << "at start + " << step.at - start;
        EXPECT_EQ(count(tooSoon), refusals) << "at start + " << step.at - start;
    }
}

TEST_F(UsageStatsTest, OnlyTheExactModeEnabledPublishes) {
    TestHttpServer web;
    ASSERT_TRUE(web.start(80));
    web.setReply("200 OK", "queued");
    for (const char* mode : { "enabled", "ENABLED", "Enabled " }) {
        SetSetting("statsPublish", mode);
        testNow = freshStart();
        PublishStatsBackground("Startup");
        EXPECT_EQ(count(std::string("Not Publishing statistics as mode is '") + mode + "'"), 1u) << mode;
    }
    EXPECT_TRUE(web.requests().empty());
}

TEST_F(UsageStatsTest, EnabledPostsAnEmptyBodyToTheLocalWebInterface) {
    TestHttpServer web;
    ASSERT_TRUE(web.start(80));
    web.setReply("200 OK", "queued");
    SetSetting("statsPublish", "Enabled");
    testNow = freshStart();
    PublishStatsBackground("Startup");

    const std::string logged = "Publishing statistics because of \"Startup\" = queued";
    ASSERT_TRUE(eventually([&] { return count(logged) == 1; })) << LogText();
    std::vector<std::string> requests = web.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /api/statistics/usage?reason=Startup HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("Content-Length: 0\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n") + 4), "");
}

TEST_F(UsageStatsTest, AFailedRequestIsLoggedWithAnEmptyAnswer) {
    // Nothing listens on port 80: the request fails and only the log says so.
    SetSetting("statsPublish", "Enabled");
    testNow = freshStart();
    PublishStatsBackground("normal");
    EXPECT_TRUE(eventually([&] { return count("Publishing statistics because of \"normal\" = ") == 1; }))
        << LogText();
}

} // namespace
