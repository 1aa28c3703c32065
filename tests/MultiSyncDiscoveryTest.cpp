// Tests of discovery over HTTP: the addresses each configured entry names,
// and probe runs against small web servers inside a private network
// namespace, where the 10.97.x.x addresses are this test's own.
// Runs from a temporary installation root (rooted_tests).

#include "MultiSync.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "settings.h"
#include "support/TestHttpServer.h"
#include "support/TestNetNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const PLAIN_PAGE = "<html><body>a plain page</body></html>";
const char* const HINKSPIX_PAGE = "<html><title>HinksPix Config</title></html>";

struct FormCase {
    const char* text;
    size_t probeCount;
    std::vector<std::string> probeSample; // all of them, or the first and the last
    std::vector<std::string> alwaysList;
};

TEST(MultiSyncDiscoveryAddresses, EachFormNamesItsAddresses) {
    const FormCase cases[] = {
        { "192.168.1.0/24", 254, { "192.168.1.1", "192.168.1.254" }, {} },
        { "10.0.0.4/31", 2, { "10.0.0.4", "10.0.0.5" }, {} },
        { "10.0.0.9/32", 1, { "10.0.0.9" }, {} },
        { "10.0.0.8/30", 2, { "10.0.0.10", "10.0.0.9" }, {} },
        { "10.0.16.0/20", 4094, { "10.0.16.1", "10.0.31.254" }, {} },
        // The base is taken as written, not masked to its network.
        { "10.0.0.100/30", 2, { "10.0.0.101", "10.0.0.102" }, {} },
        { "10.0.0.[1-3,7]", 4, { "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.7" }, {} },
        { "controller-[1-2].local", 2, { "controller-1.local", "controller-2.local" }, {} },
        { "10.0.0.[5-3]", 0, {}, {} },
        { "10.0.0.[1-4096]", 4096, { "10.0.0.1", "10.0.0.999" }, {} },
        { " 10.1.2.3 , ,10.1.2.4,10.1.2.3", 2, { "10.1.2.3", "10.1.2.4" }, { "10.1.2.3", "10.1.2.4" } },
        { "127.0.0.1", 0, {}, {} },
        { "localhost", 0, {}, {} },
        { "10.0.0.[1-2],127.0.0.5,10.9.9.9", 3, { "10.0.0.1", "10.0.0.2", "10.9.9.9" }, { "10.9.9.9" } },
        // Refused, each with an error line; the entries around them stay.
        { "10.0.0.0/19", 0, {}, {} },
        { "10.0.0.0/0", 0, {}, {} },
        { "10.0.0.0/-8", 0, {}, {} },
        { "10.0.0.0/33", 0, {}, {} },
        { "router/24", 0, {}, {} },
        { "10.0.0.[1-4097]", 0, {}, {} },
        { "10.0.0.[1-4000,5000-5100]", 0, {}, {} },
        { "10.0.0.[1-99999999999]", 0, {}, {} },
        { "10.0.0.[a-b]", 0, {}, {} },
        { "10.0.0.[1-2-3]", 0, {}, {} },
        { "10.0.0.[1-3", 0, {}, {} },
        { "10.0.0.[1-3,10.1.2.3", 1, { "10.1.2.3" }, { "10.1.2.3" } },
        { "10.0.0.0/8,10.1.2.3", 1, { "10.1.2.3" }, { "10.1.2.3" } },
    };
    for (const FormCase& form : cases) {
        SCOPED_TRACE(form.text);
        std::set<std::string> probe;
        std::set<std::string> alwaysList;
        MultiSync::AddDiscoveryAddresses(form.text, probe, alwaysList);
        EXPECT_EQ(probe.size(), form.probeCount);
        for (const std::string& address : form.probeSample)
            EXPECT_EQ(probe.count(address), 1u) << address;
        EXPECT_EQ(alwaysList, std::set<std::string>(form.alwaysList.begin(), form.alwaysList.end()));
    }
}

// Probes run against servers on addresses of the namespace: the block
// 10.97.8.0/22 is all local, so a listener on any address takes every one.
class MultiSyncDiscoveryTest : public NetNamespaceTest<> {
protected:
    static void SetUpTestSuite() {
        NetNamespaceTest<>::SetUpTestSuite();
        if (skipReason.empty() && !TestNetNamespace::run({ "ip", "route", "add", "local", "10.97.8.0/22", "dev", "lo" }))
            skipReason = "cannot add the local block";
    }
    void SetUp() override {
        NetNamespaceTest<>::SetUp();
        multiSync = std::make_unique<MultiSync>();
    }
    void TearDown() override {
        multiSync.reset();
        SetSetting("MultiSyncHTTPSubnets", "");
        std::filesystem::remove(getNRPMediaDir("/config") + "/co-universes.json");
    }

    // address -> model of every system in the table.
    std::map<std::string, std::string> Listed() {
        std::map<std::string, std::string> listed;
        Json::Value systems = multiSync->GetSystems(false, false);
        for (const Json::Value& system : systems["systems"]) {
            if (!system["local"].asInt())
                listed[system["address"].asString()] = system["model"].asString();
        }
        return listed;
    }

    std::unique_ptr<MultiSync> multiSync;
};

TEST_F(MultiSyncDiscoveryTest, RangeProbesEveryNumberAndListsOnlyWhatIsIdentified) {
    std::map<std::string, std::unique_ptr<TestHttpServer>> servers;
    for (const char* address : { "10.97.8.1", "10.97.8.2", "10.97.8.3", "10.97.8.7", "10.97.8.9" }) {
        servers[address] = std::make_unique<TestHttpServer>();
        ASSERT_TRUE(servers[address]->start(80, address));
        servers[address]->setReply("200 OK", PLAIN_PAGE);
    }
    servers["10.97.8.2"]->setReply("200 OK", HINKSPIX_PAGE);
    SetSetting("MultiSyncHTTPSubnets", "10.97.8.[1-3,7]");
    multiSync->PerformHTTPDiscovery();

    for (const char* address : { "10.97.8.1", "10.97.8.2", "10.97.8.3", "10.97.8.7" }) {
        ASSERT_EQ(servers[address]->requests().size(), 1u) << address;
        EXPECT_EQ(servers[address]->requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
    }
    EXPECT_TRUE(servers["10.97.8.9"]->requests().empty());
    EXPECT_EQ(Listed(), (std::map<std::string, std::string>{ { "10.97.8.2", "HinksPix" } }));
}

TEST_F(MultiSyncDiscoveryTest, StoredAnswerIsCutAtOneMebibyte) {
    const std::string padding(MultiSync::MAX_HTTP_RESPONSE_BYTES, ' ');
    TestHttpServer early;
    TestHttpServer late;
    ASSERT_TRUE(early.start(80, "10.97.8.20"));
    ASSERT_TRUE(late.start(80, "10.97.8.21"));
    // The marker within the first mebibyte is seen although the page goes on.
    early.setReply("200 OK", HINKSPIX_PAGE + padding + padding);
    late.setReply("200 OK", padding + HINKSPIX_PAGE);
    multiSync->DiscoverViaHTTP({ "10.97.8.20", "10.97.8.21" }, {});
    EXPECT_EQ(Listed(), (std::map<std::string, std::string>{ { "10.97.8.20", "HinksPix" } }));
}

TEST_F(MultiSyncDiscoveryTest, RedirectionsReachOnlyWebAddresses) {
    std::atomic<bool> ftpReached{ false };
    int ftp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(2121);
    inet_pton(AF_INET, "10.97.8.31", &at.sin_addr);
    ASSERT_EQ(bind(ftp, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(ftp, 4), 0);
    TestHttpServer redirecting;
    ASSERT_TRUE(redirecting.start(80, "10.97.8.30"));
    redirecting.setResponder([](const std::string&) {
        return std::string("HTTP/1.1 302 Found\r\nLocation: ftp://10.97.8.31:2121/\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n");
    });
    multiSync->DiscoverViaHTTP({ "10.97.8.30" }, { "10.97.8.30" });
    pollfd waiting{ ftp, POLLIN, 0 };
    ftpReached = poll(&waiting, 1, 0) > 0;
    close(ftp);
    EXPECT_EQ(redirecting.requests().size(), 1u);
    EXPECT_FALSE(ftpReached);
    EXPECT_TRUE(Listed().empty());
}

// The controller's status page is answered only once this player shows it
// is not blocked: the table and the stored answers stay usable while
// identification waits for it.
TEST_F(MultiSyncDiscoveryTest, IdentificationHoldsNoLockWhileItsRequestsRun) {
    std::atomic<bool> tableFree{ false };
    std::atomic<bool> answersFree{ false };
    TestHttpServer wled;
    ASSERT_TRUE(wled.start(80, "10.97.8.40"));
    wled.setResponder([&](const std::string& request) {
        if (request.rfind("GET / ", 0) == 0)
            return TestHttpServer::response("200 OK", "<html><title>WLED UI</title></html>");
        auto table = std::async(std::launch::async, [&] { multiSync->GetSystems(false, false); });
        auto answers = std::async(std::launch::async, [&] { multiSync->StoreHTTPResponse("10.97.9.1", "x", 1); });
        tableFree = table.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        answersFree = answers.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        return TestHttpServer::response("200 OK", R"({"ver": "0.14.0", "arch": "esp32"})");
    });
    multiSync->DiscoverViaHTTP({ "10.97.8.40" }, {});
    ASSERT_EQ(wled.requests().size(), 2u);
    EXPECT_TRUE(tableFree);
    EXPECT_TRUE(answersFree);
    EXPECT_EQ(Listed(), (std::map<std::string, std::string>{ { "10.97.8.40", "esp32" } }));
}

// Accepts on every address of the block, answers each connection a page
// after `hold`, and counts how many are open at once.
class HoldingServer {
public:
    HoldingServer(std::chrono::milliseconds hold, std::string page) : hold(hold), page(std::move(page)) {}
    bool start() {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int reuse = 1;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(80);
        if (listenFd < 0 || setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
            bind(listenFd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(listenFd, 1024) != 0)
            return false;
        thread = std::thread([this] { serve(); });
        return true;
    }
    ~HoldingServer() {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            close(listenFd);
    }
    std::atomic<size_t> peakOpen{ 0 };
    std::atomic<size_t> accepted{ 0 };

private:
    void serve() {
        std::vector<std::pair<int, Clock::time_point>> open;
        std::string answer = TestHttpServer::response("200 OK", page);
        while (!stopping) {
            pollfd waiting{ listenFd, POLLIN, 0 };
            poll(&waiting, 1, 20);
            for (int fd; (fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                open.emplace_back(fd, Clock::now());
                accepted++;
            }
            peakOpen = std::max(peakOpen.load(), open.size());
            auto now = Clock::now();
            std::erase_if(open, [&](const std::pair<int, Clock::time_point>& connection) {
                if (now - connection.second < hold)
                    return false;
                ssize_t ignored = write(connection.first, answer.data(), answer.size());
                (void)ignored;
                close(connection.first);
                return true;
            });
        }
        for (auto& connection : open)
            close(connection.first);
    }
    std::chrono::milliseconds hold;
    std::string page;
    int listenFd = -1;
    std::atomic<bool> stopping{ false };
    std::thread thread;
};

// 300 controllers that each take 3 s to answer: the first transfers may
// not all run at once, and the ones that start as others end get their full
// time, although the whole scan outlasts a single transfer's limit.
TEST_F(MultiSyncDiscoveryTest, ScanRunsAtMostTheTransferLimitAtOnceEachWithItsOwnTime) {
    HoldingServer server(std::chrono::milliseconds(3000), HINKSPIX_PAGE);
    ASSERT_TRUE(server.start());
    std::set<std::string> probe;
    std::set<std::string> none;
    MultiSync::AddDiscoveryAddresses("10.97.9.[1-250],10.97.10.[1-50]", probe, none);
    ASSERT_EQ(probe.size(), 300u);
    multiSync->DiscoverViaHTTP(probe, none);
    EXPECT_EQ(server.accepted, 300u);
    EXPECT_LE(server.peakOpen, size_t(MultiSync::MAX_DISCOVERY_TRANSFERS));
    EXPECT_GE(server.peakOpen, size_t(MultiSync::MAX_DISCOVERY_TRANSFERS / 2));
    EXPECT_EQ(Listed().size(), 300u);
}

// A /24 where nothing answers ends with the connect limit, all probes
// waiting at once rather than one after another.
TEST_F(MultiSyncDiscoveryTest, SilentSubnetEndsWithinTheConnectLimit) {
    SetSetting("MultiSyncHTTPSubnets", "10.97.20.0/24");
    auto started = Clock::now();
    multiSync->PerformHTTPDiscovery();
    // One after another the probes would take minutes; the bound leaves a
    // loaded machine far more than the connect limit.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(120));
    EXPECT_TRUE(Listed().empty());
}

} // namespace
