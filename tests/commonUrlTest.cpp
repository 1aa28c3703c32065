#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "log.h"
#include "support/TestFiles.h"
#include "support/LocalServerTest.h"
#include "support/TestNetNamespace.h"
#include "version.h"

namespace {

bool hasJsonHeaders(const std::string& request) {
    return request.find("\r\nAccept: application/json\r\n") != std::string::npos &&
           request.find("\r\nContent-Type: application/json\r\n") != std::string::npos;
}
bool hasAnyJsonHeader(const std::string& request) {
    return request.find("application/json") != std::string::npos;
}
std::string bodyOf(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// A local server inside a private network namespace; log lines of the
// General logger go to the scratch log at debug level.
class UrlTest : public LocalServerTest<LoggedTest> {
protected:
    UrlTest() : LocalServerTest(&LOG_GENERAL) {}
};

} // namespace

TEST_F(UrlTest, ErrorPageIsASuccessWithThatPage) {
    server.setReply("404 Not Found", "<h1>gone</h1>");
    std::string answer = "stale";
    EXPECT_TRUE(urlGet(server.url("/missing"), answer));
    EXPECT_EQ(answer, "<h1>gone</h1>");

    ASSERT_EQ(server.requests().size(), 1u);
    std::string request = server.requests()[0];
    EXPECT_EQ(request.rfind("GET /missing HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find(std::string("\r\nUser-Agent: NRP/") + getNRPVersionTriplet() + "\r\n"),
              std::string::npos)
        << request;
    EXPECT_FALSE(hasAnyJsonHeader(request));
}

TEST_F(UrlTest, MethodsBodiesAndJsonHeaders) {
    const std::string json = "{\"a\":1}";
    struct Case {
        const char* name;
        std::function<bool(const std::string& url, std::string& answer)> call;
        std::string requestLine, body;
        bool jsonHeaders;
    };
    const Case cases[] = {
        { "post json", [&](auto& url, auto& answer) { return urlPost(url, json, answer); }, "POST", json, true },
        { "post form", [&](auto& url, auto& answer) { return urlPost(url, "a=1", answer); }, "POST", "a=1", false },
        { "post blank before brace",
          [&](auto& url, auto& answer) { return urlPost(url, " " + json, answer); }, "POST", " " + json, false },
        { "put json", [&](auto& url, auto& answer) { return urlPut(url, json, answer); }, "PUT", json, true },
        { "delete with json body",
          [&](auto& url, auto& answer) { return urlDelete(url, json, answer); }, "DELETE", "", true },
        { "delete", [&](auto& url, auto& answer) { return urlDelete(url, answer); }, "DELETE", "", false },
        { "lower-case post is a get",
          [&](auto& url, auto& answer) { return urlHelper("post", url, json, answer, 5); }, "GET", "", true },
        { "helper without body",
          [&](auto& url, auto& answer) { return urlHelper("PUT", url, answer, 5); }, "PUT", "", false },
    };
    for (const Case& c : cases) {
        size_t before = server.requests().size();
        std::string answer;
        EXPECT_TRUE(c.call(server.url("/api"), answer)) << c.name;
        EXPECT_EQ(answer, "fine") << c.name;
        ASSERT_EQ(server.requests().size(), before + 1) << c.name;
        std::string request = server.requests().back();
        EXPECT_EQ(request.rfind(std::string(c.requestLine) + " /api HTTP/1.1\r\n", 0), 0u) << c.name << "\n" << request;
        EXPECT_EQ(bodyOf(request), c.body) << c.name;
        EXPECT_EQ(hasJsonHeaders(request), c.jsonHeaders) << c.name << "\n" << request;
        if (!c.jsonHeaders) {
            EXPECT_FALSE(hasAnyJsonHeader(request)) << c.name << "\n" << request;
        }
    }
}

TEST_F(UrlTest, SilentHostFailsAfterTheConnectTimeout) {
    std::string answer;
    auto start = std::chrono::steady_clock::now();
    // A whole-request limit far beyond the connect timeout: only a request
    // that waited for it would reach the bound below, never a loaded machine.
    EXPECT_FALSE(urlHelper("GET", std::string("http://") + TestNetNamespace::SILENT_HOST + "/", answer, 240));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::seconds(120));
    EXPECT_TRUE(answer.empty());
    EXPECT_NE(LogText().find("curl_easy_perform() failed: "), std::string::npos);
}

TEST_F(UrlTest, UserAndPasswordNeverLogged) {
    std::string answer;
    std::string url = "http://nrpuser:s3cret@127.0.0.1:" + std::to_string(server.port) + "/x?q=1";
    EXPECT_TRUE(urlGet(url, answer));
    std::string logged = LogText();
    std::string masked = "http://***@127.0.0.1:" + std::to_string(server.port) + "/x?q=1";
    EXPECT_NE(logged.find("Calling GET " + masked + "\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("GET " + masked + " resp: fine\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("nrpuser"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

TEST(UrlForLogTest, MasksTheUserInformationOfEveryURLInAText) {
    struct Case {
        const char* text;
        const char* logged;
    } cases[] = {
        { "http://user:secret@host/x?y=1", "http://***@host/x?y=1" },
        { "https://token@host", "https://***@host" },
        // The last "@" of the authority ends the user information.
        { "http://a@b:c@host:80/p", "http://***@host:80/p" },
        { "http://host/path@not-userinfo", "http://host/path@not-userinfo" },
        { "http://host?mail=a@b", "http://host?mail=a@b" },
        { "curl -u x http://u:p@h/a and ftp://v:q@i", "curl -u x http://***@h/a and ftp://***@i" },
        { "{\"url\":\"http://u:p@h\",\"to\":\"x@y\"}", "{\"url\":\"http://***@h\",\"to\":\"x@y\"}" },
        { "http://u:p@h,http://v:q@i", "http://***@h,http://***@i" },
        // Text that holds no URL is left alone, an address for mail too.
        { "show@example.com", "show@example.com" },
        { "", "" },
        { "://@", "://***@" },
        { "x://", "x://" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(urlsForLog(c.text), c.logged);
    }
    // A single URL keeps its own reading, without a scheme too.
    EXPECT_EQ(urlForLog("user:pw@host/x"), "***@host/x");
    EXPECT_EQ(urlForLog("http://user:pw@host/x"), "http://***@host/x");
}

TEST_F(UrlTest, ExtraHeadersFollowTheJsonOnesAndAnswerIsLoggedInItsLogForm) {
    server.setReply("200 OK", "{\"secret\":\"k3y\"}");
    std::string answer;
    EXPECT_TRUE(urlHelper("POST", server.url("/api"), "{\"a\":1}", { "X-Auth-Token: t0ken", "X-Second: 2" }, answer,
                          5, [](const std::string&) { return std::string("hidden"); }));
    EXPECT_EQ(answer, "{\"secret\":\"k3y\"}");

    ASSERT_EQ(server.requests().size(), 1u);
    std::string request = server.requests()[0];
    EXPECT_EQ(bodyOf(request), "{\"a\":1}");
    size_t json = request.find("\r\nContent-Type: application/json\r\n");
    size_t token = request.find("\r\nX-Auth-Token: t0ken\r\n");
    size_t second = request.find("\r\nX-Second: 2\r\n");
    EXPECT_TRUE(hasJsonHeaders(request)) << request;
    EXPECT_TRUE(json < token && token < second && second != std::string::npos) << request;

    std::string logged = LogText();
    EXPECT_NE(logged.find("POST " + server.url("/api") + " resp: hidden\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("t0ken"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("k3y"), std::string::npos) << logged;
}

TEST_F(UrlTest, ProbeNeedsSuccessOrABareAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
    };
    const Case cases[] = {
        { "200", TestHttpServer::response("200 OK", "page"), true },
        { "204", TestHttpServer::response("204 No Content", ""), true },
        { "HTTP/0.9, no status line", "page", true },
        { "404", TestHttpServer::response("404 Not Found", "page"), false },
        { "500", TestHttpServer::response("500 Internal Server Error", "page"), false },
        { "redirection to a file",
          "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
          false },
    };
    for (const Case& c : cases) {
        std::string canned = c.answer;
        server.setResponder([canned](const std::string&) { return canned; });
        std::string answer;
        EXPECT_EQ(urlProbe(server.url("/info"), answer), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(answer, c.name == std::string("204") ? "" : "page") << c.name;
        }
    }
}

TEST_F(UrlTest, ProbeSpeaksOnlyHttp) {
    std::string answer;
    // Without a scheme the address is a web server's.
    EXPECT_TRUE(urlProbe("127.0.0.1:" + std::to_string(server.port) + "/x", answer));
    EXPECT_EQ(answer, "fine");

    std::ofstream(Path("secret")) << "local file";
    answer.clear();
    EXPECT_FALSE(urlProbe("file://" + Path("secret"), answer));
    EXPECT_EQ(answer, "");
}

TEST_F(UrlTest, ProbeGivesUpWithinFiveSeconds) {
    server.setResponder([](const std::string&) { return std::string(); }); // never answers
    std::string answer;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(urlProbe(server.url("/slow"), answer));
    // Its own 5 s limit, not the 30 s of the short request forms: the bound
    // sits just short of those, leaving a loaded machine five times the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST(GetSimpleXMLTag, FirstElementTrimmed) {
    struct Case {
        const char* document;
        const char* tag;
        const char* value;
    };
    const Case cases[] = {
        { "<r><name> x </name></r>", "name", "x" },
        { "<a>\n\t1 2\n</a><a>3</a>", "a", "1 2" },
        { "</a><a>later</a>", "a", "" }, // end tag before the first start tag
        { "<a>open", "a", "" },
        { "closed</a>", "a", "" },
        { "<a id=\"1\">x</a>", "a", "" }, // attributes are not parsed
        { "<a></a>", "a", "" },
        { "<ab>x</ab>", "a", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(getSimpleXMLTag(c.document, c.tag), c.value) << c.document;
}

TEST(GetSimpleHTMLTTag, MarkedTextTidied) {
    struct Case {
        const char* document;
        const char* tag;
        const char* start;
        const char* end;
        const char* value;
    };
    const Case cases[] = {
        { "<td>Name</td><td> Front   porch </td>", "Name", "<td>", "</td>", "Front  porch" }, // three blanks: two
        { "<td>Name</td><td>Front  porch</td>", "Name", "<td>", "</td>", "Front porch" },    // two blanks: one
        { "<b>1</b> Name <b>2</b>", "Name", "<b>", "</b>", "2" },   // searched after the tag only
        { "<b>1</b>", "", "<b>", "</b>", "1" },                      // no tag: whole document
        { "<b>1</b>", "Name", "<b>", "</b>", "" },                   // tag missing
        { "Name <i>1</i>", "Name", "<b>", "</b>", "" },              // start marker missing
        { "Name <b>1", "Name", "<b>", "</b>", "" },                  // end marker missing
        { "Name <b>1</b>", "Name", "<b>", "", "" },                  // empty end marker
        { "Name  rest  of   it ", "Name", "", "</b>", "rest of  it" }, // empty start, no end: the rest
        { "Name x</b>", "Name", "", "</b>", "x" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(getSimpleHTMLTTag(c.document, c.tag, c.start, c.end), c.value) << c.document;
}
