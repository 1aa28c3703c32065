// Tests of the HTTP server layer on loopback inside a private network
// namespace: routing by path families, what a resource sees of a request,
// the body limit, exceptions at the handler boundary, concurrency and stopping.

#include "httpserver/webserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/time.h>

#include "httpserver/http_resource.h"
#include "support/TestFiles.h"
#include "support/TestHttp.h"
#include "support/TestNetNamespace.h"

using namespace httpserver;

namespace {

// Drives a live HTTP server over loopback sockets and checks the status, body, content type and
// log text that come back. The fixture builds a server for each test but leaves it stopped, so a
// test registers its resources first and then calls start(). Requests go through httpRequest, or
// through raw sockets where malformed or half-sent bytes are needed. Small resource classes act as
// probes: one echoes what it was given, while others hold requests or answers back so that a test
// can fix the order of events between threads.
constexpr uint16_t PORT = 18080;

// The path is appended as it stands, so callers pass a leading slash and do their own percent
// encoding.
std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(PORT) + path;
}

// Answers its tag, the render method that ran, the path pieces, the raw
// query string, the argument "a" and the body.
class EchoResource : public http_resource {
public:
    explicit EchoResource(std::string resourceTag) : tag(std::move(resourceTag)) {}

    // PATCH ends up here, as this class has no override of its own for that method.
    std::shared_ptr<http_response> render(const http_request& request) override { return echo("render", request); }
    std::shared_ptr<http_response> render_GET(const http_request& request) override { return echo("GET", request); }
    std::shared_ptr<http_response> render_POST(const http_request& request) override { return echo("POST", request); }
    std::shared_ptr<http_response> render_PUT(const http_request& request) override { return echo("PUT", request); }
    std::shared_ptr<http_response> render_DELETE(const http_request& request) override {
        return echo("DELETE", request);
    }

private:
    // Every render override ends here and passes its own name, so the body shows which one the
    // server chose. A GET of /a/x on tag A gives "A GET [a][x] q= a= body=".
    std::shared_ptr<http_response> echo(const std::string& how, const http_request& request) {
        std::string pieces;
        // The brackets keep piece borders visible, so one piece with a space in it can't be
        // mistaken for two.
        for (const std::string& piece : request.get_path_pieces()) {
            pieces += "[" + piece + "]";
        }
        return std::make_shared<string_response>(tag + " " + how + " " + pieces + " q=" + request.get_querystring() +
                                                     " a=" + request.get_arg("a") + " body=" + request.get_content(),
                                                 200, "text/x-echo");
    }

    std::string tag;
};

// Lets requests in and holds them until `needed` are inside at once or it
// is opened; answers "together" or "opened".
class GateResource : public http_resource {
public:
    explicit GateResource(int neededInside) : needed(neededInside) {}

    std::shared_ptr<http_response> render_GET(const http_request& request) override {
        std::unique_lock lock(mutex);
        inside++;
        // Wakes both kinds of waiter: requests held in render_GET and a test thread in waitInside.
        changed.notify_all();
        // Waiting releases the mutex, which lets further requests enter and count themselves. The
        // 10 s bound turns a server that never lets enough in into a failed comparison instead of
        // a hang.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= needed || opened; });
        // The count is tested first, so "together" wins even when the gate was opened too. "alone"
        // means that the wait ran out.
        return std::make_shared<string_response>(inside >= needed ? "together" : opened ? "opened" : "alone");
    }

    // True once `count` requests are inside (within 10 s).
    bool waitInside(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= count; });
    }
    void open() {
        std::lock_guard lock(mutex);
        // Set under the mutex, so a waiter can't check the old value and then go to sleep past the
        // notification.
        opened = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    // Counts entries and never goes down, so it also includes requests that have already been
    // answered.
    int inside = 0;
    const int needed;
    bool opened = false;
};

class WebserverTest : public NetNamespaceTest<LoggedTest> {
protected:
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        // The base SetUp may skip the test, and then no server is made.
        if (!IsSkipped()) {
            // Later tests are built around these two numbers: five workers against 5 gated, 6
            // half-sent and 10 pending requests, and bodies of 4000 and 4001 bytes around the
            // limit.
            server = std::make_unique<webserver>(create_webserver(PORT).max_threads(5).content_size_limit(4000));
        }
    }
    void TearDown() override {
        // The server goes first, while what the base fixture set up is still in place.
        server.reset();
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    std::unique_ptr<webserver> server;
};

TEST_F(WebserverTest, RoutesToTheLongestRegisteredPath) {
    EchoResource a("A"), ab("AB"), exact("E"), late("L");
    ASSERT_TRUE(server->register_resource("/a", &a, true));
    ASSERT_TRUE(server->register_resource("/a/b/", &ab, true));
    // Without the third argument only the exact path matches, hence the 404 expected for
    // /exact/below.
    ASSERT_TRUE(server->register_resource("/exact", &exact));
    // A path that is already taken is refused and keeps its first resource: the /a cases below
    // expect tag A, not L.
    EXPECT_FALSE(server->register_resource("/a", &late, true));
    ASSERT_TRUE(server->start());

    struct Case {
        std::string path;
        std::string expected; // the start of the answer; empty for 404
    } cases[] = {
        { "/a", "A GET [a]" },
        { "/a/", "A GET [a]" },
        { "/a/x/y", "A GET [a][x][y]" },
        { "/a/b", "AB GET [a][b]" },
        { "//a//b///c", "AB GET [a][b][c]" },
        { "/ab", "" },
        { "/exact", "E GET [exact]" },
        { "/exact/below", "" },
        { "/", "" },
        { "/other", "" },
    };
    // /ab must miss although it begins with the text "/a": families match by whole pieces.
    // Repeated and trailing slashes make no difference to the match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HttpAnswer answer = httpRequest("GET", Url(c.path));
        if (c.expected.empty()) {
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(answer.body, "Not Found");
            EXPECT_EQ(answer.contentType, "text/plain");
        } else {
            EXPECT_EQ(answer.status, 200);
            // Compares only the start, as the echo goes on with the query, argument and body.
            EXPECT_EQ(answer.body.substr(0, c.expected.size()), c.expected);
        }
    }

    // Without its own resource a path falls back to the family above it.
    server->unregister_resource("/a/b");
    // 14 is the length of the expected text. The tag A proves the fallback, as the removed
    // resource would answer with AB.
    EXPECT_EQ(httpRequest("GET", Url("/a/b/c")).body.substr(0, 14), "A GET [a][b][c");
    server->unregister_resource("/a");
    EXPECT_EQ(httpRequest("GET", Url("/a/b/c")).status, 404);
}

TEST_F(WebserverTest, ResourceSeesDecodedPathQueryAndBody) {
    EchoResource resource("R");
    server->register_resource("/r", &resource, true);
    ASSERT_TRUE(server->start());

    // Path pieces and the argument arrive decoded, while the query string keeps its %20 and its
    // leading question mark.
    HttpAnswer get = httpRequest("GET", Url("/r/Volume%20Set/50?a=x%20y&b"));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.contentType, "text/x-echo");
    EXPECT_EQ(get.body, "R GET [r][Volume Set][50] q=?a=x%20y&b a=x y body=");

    struct Case {
        std::string method;
        std::string expected;
    } cases[] = {
        { "POST", "R POST [r] q= a= body=payload" },
        { "PUT", "R PUT [r] q= a= body=payload" },
        { "DELETE", "R DELETE [r] q= a= body=payload" },
        { "PATCH", "R render [r] q= a= body=payload" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(httpRequest(c.method, Url("/r"), "payload").body, c.expected);
    }
    // A body sent in chunks arrives whole.
    std::string large(3000, 'x');
    // The last argument asks for chunked sending. 3000 bytes stay below the fixture's limit of
    // 4000, so a 413 can't get in the way.
    EXPECT_EQ(httpRequest("POST", Url("/r"), large, true).body, "R POST [r] q= a= body=" + large);
}

TEST_F(WebserverTest, MethodWithoutRenderGetsEmptyAnswer) {
    // Overrides GET alone, so a PUT falls to the base class, whose answer is an empty 200.
    class GetOnly : public http_resource {
    public:
        std::shared_ptr<http_response> render_GET(const http_request&) override {
            return std::make_shared<string_response>("got");
        }
    } resource;
    server->register_resource("/g", &resource, true);
    ASSERT_TRUE(server->start());

    HttpAnswer put = httpRequest("PUT", Url("/g"), "x");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(httpRequest("GET", Url("/g")).body, "got");
}

TEST_F(WebserverTest, BodyOverTheLimitIsAnswered413) {
    EchoResource resource("R");
    server->register_resource("/r", &resource, true);
    ASSERT_TRUE(server->start());

    std::string atLimit(4000, 'y');
    // The limit is inclusive: exactly 4000 bytes pass, and one more is refused.
    EXPECT_EQ(httpRequest("POST", Url("/r"), atLimit).status, 200);
    EXPECT_EQ(httpRequest("POST", Url("/r"), atLimit, true).status, 200);

    std::string over(4001, 'y');
    // A declared length gives the excess away in the headers, but a chunked body shows it only as
    // the data arrives. Both must end in the same answer.
    for (bool chunked : { false, true }) {
        SCOPED_TRACE(chunked ? "chunked" : "declared length");
        HttpAnswer answer = httpRequest("PUT", Url("/r"), over, chunked);
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.body, "Request Entity Too Large");
    }
    EXPECT_EQ(httpRequest("GET", Url("/r")).status, 200);
}

// What a raw request gets back, and whether the server closed the
// connection after it (within 10 s).
struct RawAnswer {
    // Holds the error text instead when no connection was made, so a failed comparison prints the
    // cause.
    std::string bytes;
    bool closed = false;
};

RawAnswer RawExchange(const std::string& request) {
    RawAnswer answer;
    int fd = connectToLoopback(PORT);
    if (fd < 0) {
        answer.bytes = std::string("no connection: ") + strerror(errno);
        return answer;
    }
    // Applies to each recv, so a server that keeps the connection open ends the loop below after
    // 10 s of silence.
    timeval timeout{ 10, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // MSG_NOSIGNAL makes a connection closed by the peer an error return; otherwise SIGPIPE could
    // end the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t count;
    while ((count = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        answer.bytes.append(buffer, size_t(count));
    }
    // recv returns 0 only for an orderly close. A timeout or a reset gives -1 and leaves this
    // false.
    answer.closed = count == 0;
    close(fd);
    return answer;
}

TEST_F(WebserverTest, ALengthThatIsNoPlainNumberIsRefusedBeforeAnyResource) {
    EchoResource resource("R");
    server->register_resource("/r", &resource, true);
    ASSERT_TRUE(server->start());

    // A body whose length cannot be trusted is never read: the answer
    // closes the connection, so nothing after the headers is taken for the
    // next request. A number too large for 64 bits must not wrap into a
    // small one.
    struct Case {
        // 18446744073709551615 is the largest 64-bit value: it parses but is far over the limit,
        // so it gets 413 like the number that doesn't fit at all.
        std::string length;
        std::string statusLine;
    } cases[] = {
        { "ten", "HTTP/1.1 400 Bad Request" },
        { "-5", "HTTP/1.1 400 Bad Request" },
        { "-0", "HTTP/1.1 400 Bad Request" },
        { "5abc", "HTTP/1.1 400 Bad Request" },
        { "", "HTTP/1.1 400 Bad Request" },
        { "18446744073709551615", "HTTP/1.1 413 Content Too Large" },
        { "99999999999999999999999", "HTTP/1.1 413 Content Too Large" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Content-Length: " + c.length);
        RawAnswer answer =
            RawExchange("POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: " + c.length + "\r\n\r\nhello");
        // Without a line end, find gives npos and substr keeps the whole text, so the comparison
        // still works on a broken answer.
        EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), c.statusLine) << answer.bytes;
        EXPECT_NE(answer.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << answer.bytes;
        EXPECT_TRUE(answer.closed);
    }
    EXPECT_EQ(httpRequest("POST", Url("/r"), "hello").body, "R POST [r] q= a= body=hello");
    // The library's reason reaches the log.
    EXPECT_NE(LogText().find("HTTP server: Failed to parse `Content-Length' header"), std::string::npos);
}

TEST_F(WebserverTest, ExceptionsAndMissingAnswersBecome500) {
    class Faulty : public http_resource {
    public:
        std::shared_ptr<http_response> render_GET(const http_request& request) override {
            // Piece 0 is "f", so piece 1 picks the fault: /f/std throws a standard exception.
            if (request.get_path_piece(1) == "std") {
                throw std::runtime_error("boom");
            }
            if (request.get_path_piece(1) == "other") {
                // An int has no what() and isn't a std::exception, so only a catch-all handler can
                // stop it.
                throw 42;
            }
            return nullptr;
        }
    } resource;
    server->register_resource("/f", &resource, true);
    ASSERT_TRUE(server->start());

    for (const char* path : { "/f/std", "/f/other", "/f/null" }) {
        SCOPED_TRACE(path);
        HttpAnswer answer = httpRequest("GET", Url(path));
        EXPECT_EQ(answer.status, 500);
        // The client gets this fixed text only; "boom" is looked for in the log instead.
        EXPECT_EQ(answer.body, "Internal Server Error");
    }
    std::string log = LogText();
    EXPECT_NE(log.find("Exception answering GET /f/std: boom"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown exception answering GET /f/other"), std::string::npos) << log;
    EXPECT_NE(log.find("No answer for GET /f/null"), std::string::npos) << log;
}

TEST_F(WebserverTest, SlowClientsDoNotBlockOthers) {
    EchoResource resource("R");
    server->register_resource("/r", &resource, true);
    ASSERT_TRUE(server->start());

    // More half-sent requests than there are worker threads.
    std::vector<int> slow;
    for (int i = 0; i < 6; i++) {
        int fd = connectToLoopback(PORT);
        ASSERT_GE(fd, 0) << strerror(errno);
        const char partial[] = "POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part of it";
        // The 1 taken off keeps the terminating zero out of the request. 15 of the 100 declared
        // body bytes are sent, so the request stays incomplete.
        ASSERT_GT(write(fd, partial, sizeof(partial) - 1), 0);
        slow.push_back(fd);
    }
    // With six unfinished requests against five workers, this one would get no answer if each of
    // them held a worker.
    HttpAnswer answer = httpRequest("GET", Url("/r"));
    EXPECT_EQ(answer.status, 200) << answer.error;
    for (int fd : slow) {
        close(fd);
    }
}

TEST_F(WebserverTest, FiveWorkersServeFiveRequestsAtOnce) {
    // Needs as many requests inside as there are workers. With only four workers the fifth
    // couldn't enter, and the wait would run out with "alone".
    GateResource gate(5);
    server->register_resource("/gate", &gate);
    ASSERT_TRUE(server->start());

    std::vector<HttpAnswer> answers(5);
    std::vector<std::thread> clients;
    for (HttpAnswer& answer : answers) {
        // Each thread writes its own element. The vector has its full size beforehand, so the
        // references stay valid, and the answers are read only after the joins.
        clients.emplace_back([&answer] { answer = httpRequest("GET", Url("/gate")); });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const HttpAnswer& answer : answers) {
        EXPECT_EQ(answer.body, "together");
    }
}

// Answers "ready" once the test opens it; until then its answers stay pending.
class LatchResource : public http_resource {
public:
    class Pending : public pending_response {
    public:
        explicit Pending(LatchResource& latch) : owner(latch) {}
        std::shared_ptr<http_response> poll() override {
            // A null result means "not yet", so the request stays pending until a later poll finds
            // the latch opened.
            return owner.opened ? std::make_shared<string_response>("ready") : nullptr;
        }

    private:
        // Refers to the resource itself, which must therefore outlive its pending answers.
        LatchResource& owner;
    };

    std::shared_ptr<http_response> render_GET(const http_request& request) override {
        // Tells the test that a request has reached the resource, even though its client has
        // received nothing yet.
        rendered++;
        return std::make_shared<Pending>(*this);
    }

    std::atomic<int> rendered{ 0 };
    // Atomic, as the test thread sets it while the server's threads poll it.
    std::atomic<bool> opened{ false };
};

TEST_F(WebserverTest, PendingAnswersDoNotHoldWorkers) {
    LatchResource latch;
    EchoResource echo("R");
    server->register_resource("/latch", &latch);
    server->register_resource("/r", &echo);
    ASSERT_TRUE(server->start());

    // Twice as many pending answers as there are workers.
    std::vector<HttpAnswer> answers(10);
    std::vector<std::thread> clients;
    for (HttpAnswer& answer : answers) {
        clients.emplace_back([&answer] { answer = httpRequest("GET", Url("/latch")); });
    }
    // Waits at most 1000 times 10 ms, about 10 s. Ten renders on five workers are possible only if
    // a pending answer gives its worker back.
    for (int i = 0; i < 1000 && latch.rendered < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(latch.rendered, 10);
    HttpAnswer other = httpRequest("GET", Url("/r"));
    EXPECT_EQ(other.status, 200) << other.error;

    // Must come before the joins, as the client threads are still waiting for their answers.
    latch.opened = true;
    for (std::thread& client : clients) {
        client.join();
    }
    for (const HttpAnswer& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "ready");
    }
}

TEST_F(WebserverTest, StopAnswersWhatIsStillPending) {
    LatchResource latch;
    server->register_resource("/latch", &latch);
    ASSERT_TRUE(server->start());

    HttpAnswer answer;
    std::thread client([&] { answer = httpRequest("GET", Url("/latch")); });
    // stop() must meet a request that has already been rendered; without this wait it could run
    // before the client has even connected.
    for (int i = 0; i < 1000 && latch.rendered < 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The latch is never opened, so the 503 can come only from stopping.
    server->stop();
    client.join();
    EXPECT_EQ(answer.status, 503) << answer.error;
    EXPECT_EQ(answer.body, "Service Unavailable");
}

TEST_F(WebserverTest, QuiescedServerFinishesRequestsAndStopClosesThePort) {
    // Needs two requests but gets one, so the held request answers "opened" only if open()
    // releases it in time.
    GateResource gate(2);
    server->register_resource("/gate", &gate);
    ASSERT_TRUE(server->start());
    // A second start on a running server is refused and leaves it serving, as the request below
    // shows.
    EXPECT_FALSE(server->start());

    HttpAnswer held;
    std::thread client([&] { held = httpRequest("GET", Url("/gate")); });
    // The request has to be inside before quiesce(), since the test is about finishing work
    // already begun.
    ASSERT_TRUE(gate.waitInside(1));
    server->quiesce();
    gate.open();
    client.join();
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, "opened");

    server->stop();
    EXPECT_FALSE(server->is_running());
    EXPECT_EQ(connectToLoopback(PORT), -1);
    // errno still belongs to the connect attempt just above, so no other call may come between.
    // Refused means that nothing listens on the port any more.
    EXPECT_EQ(errno, ECONNREFUSED);
    // The port is free for the next server at once.
    webserver next{ create_webserver(PORT) };
    EXPECT_TRUE(next.start());
}

TEST_F(WebserverTest, PortInUseFailsToStart) {
    ASSERT_TRUE(server->start());
    // Constructing a second server on the same port is fine; the conflict shows only when it
    // starts.
    webserver second{ create_webserver(PORT) };
    EXPECT_FALSE(second.start());
    EXPECT_NE(LogText().find("Unable to start the HTTP server on port 18080"), std::string::npos);
}

TEST(TokenizeUrlTest, DropsEmptyPieces) {
    // Leading, doubled and trailing slashes add no empty pieces, and a space inside a piece stays.
    EXPECT_EQ(tokenize_url("/command//Volume Set/50/"), (std::vector<std::string>{ "command", "Volume Set", "50" }));
    EXPECT_TRUE(tokenize_url("///").empty());
    EXPECT_TRUE(tokenize_url("").empty());
    // A leading slash isn't required.
    EXPECT_EQ(tokenize_url("a"), std::vector<std::string>{ "a" });
}

} // namespace
