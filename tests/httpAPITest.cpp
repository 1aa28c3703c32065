// Tests of the API server's path table on port 32322, on loopback inside a
// private network namespace: which resource answers which path, and the
// port closing with the server.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cerrno>

#include "common.h"
#include "httpAPI.h"
#include "support/TestFiles.h"
#include "support/TestHttp.h"
#include "support/TestNetNamespace.h"

namespace {

constexpr uint16_t API_PORT = 32322;

std::string Url(const std::string& path) {
    return "http://127.0.0.1:32322" + path;
}

using APIServerTest = NetNamespaceTest<LoggedTest>;

TEST_F(APIServerTest, EachPathReachesItsResource) {
    auto api = std::make_unique<APIServer>();
    ASSERT_TRUE(api->Init());

    // The tester's longer path wins over "/nrpd" below it.
    HttpAnswer tests = httpRequest("GET", Url("/nrpd/testing/tests"));
    EXPECT_EQ(tests.status, 200) << tests.error;
    EXPECT_EQ(LoadJsonFromString(tests.body)[0].asString(), "RGB Chase");

    // The GPIO input manager's routes are not part of this system: /gpio
    // answers every request with 404.
    for (const char* path : { "/gpio", "/gpio/anything" }) {
        SCOPED_TRACE(path);
        HttpAnswer answer = httpRequest("GET", Url(path));
        EXPECT_EQ(answer.status, 404) << answer.error;
        EXPECT_EQ(answer.contentType, "text/plain");
        EXPECT_EQ(answer.body, "Not Found");
    }

    HttpAnswer status = httpRequest("GET", Url("/nrpd/status"));
    EXPECT_EQ(status.status, 200) << status.error;
    EXPECT_EQ(LoadJsonFromString(status.body)["nrpd"].asString(), "running");
    HttpAnswer unknown = httpRequest("GET", Url("/nrpd/tests"));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(LoadJsonFromString(unknown.body)["Message"].asString(), "endpoint nrpd/tests does not exist");

    EXPECT_EQ(httpRequest("GET", Url("/player")).contentType, "application/json");
    // The overlay manager serves both its paths and what lies beneath them.
    EXPECT_EQ(httpRequest("GET", Url("/models")).contentType, "application/json");
    EXPECT_EQ(httpRequest("GET", Url("/overlays/x")).body, "null");
    EXPECT_EQ(httpRequest("GET", Url("/commands")).status, 200);
    EXPECT_EQ(httpRequest("GET", Url("/nowhere")).status, 404);

    api.reset();
    EXPECT_EQ(connectToLoopback(API_PORT), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

} // namespace
