#pragma once
// What the tests of the status, menu and network pages share: a 128x64 panel
// that draws into a pixel buffer, and stand-ins for the daemon
// (127.0.0.1:32322) and the local web server (127.0.0.1:80) inside a network
// namespace of the suite's own, which also holds an "eth0" (10.97.1.5/24,
// gateway 10.97.1.1) and the host name "panel". Needs root.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <curl/curl.h>
#include <jsoncpp/json/json.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "oled/NRPStatusOLEDPage.h"
#include "oled/OLEDPages.h"
#include "settings.h"
#include "support/PixelDisplayDriver.h"
#include "support/TestFiles.h"
#include "support/TestHttpServer.h"
#include "support/TestNetNamespace.h"

// A status page whose test-pattern state the tests set, and whose requests
// get the time a loaded machine may need: the page does not wait for the
// answer to a test pattern, but the request must leave before it gives up.
class StatusPageProbe : public NRPStatusOLEDPage {
public:
    StatusPageProbe() { requestTimeoutMs = 10000; }
    using NRPStatusOLEDPage::testIndex;
    using NRPStatusOLEDPage::testSpeed;
};

inline void PrintTo(const PixelDisplayDriver::Text& text, std::ostream* out) {
    *out << "(" << text.x << ", " << text.y << ", \"" << text.text << "\"" << (text.white ? "" : ", dark") << ")";
}

class PageTest : public DirectHttpTest<NetNamespaceTest<LoggedTest>> {
protected:
    using Base = DirectHttpTest<NetNamespaceTest<LoggedTest>>;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        if (!skipReason.empty())
            return;
        curl_global_init(CURL_GLOBAL_ALL);
        if (!TestNetNamespace::addVethPair("eth0", { "10.97.1.5/24" }, "eth0peer", {}) ||
            !TestNetNamespace::run({ "ip", "route", "add", "default", "via", "10.97.1.1", "dev", "eth0" })) {
            skipReason = "cannot make eth0 in the test's network namespace";
            return;
        }
        // The host name shows on the status page; this one is the suite's own.
        originalUts = open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
        if (originalUts < 0 || unshare(CLONE_NEWUTS) != 0 || sethostname("panel", 5) != 0)
            skipReason = "cannot give the test a host name of its own";
    }
    static void TearDownTestSuite() {
        if (originalUts >= 0) {
            if (setns(originalUts, CLONE_NEWUTS) != 0)
                ADD_FAILURE() << "cannot return to the original host name";
            close(originalUts);
            originalUts = -1;
        }
        Base::TearDownTestSuite();
    }

    void SetUp() override {
        Base::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The stand-ins write to clients that gave up first.
        previousPipeAction = signal(SIGPIPE, SIG_IGN);
        daemon = std::make_unique<TestHttpServer>();
        ASSERT_TRUE(daemon->start(32322));
        ASSERT_TRUE(web.start(80));
        daemon->setResponder([this](const std::string& request) { return daemonAnswer(request); });
        web.setResponder([this](const std::string& request) { return webAnswer(request); });
        usePanel(64);
        OLEDPage::SetOLEDType(OLEDPage::OLEDType::NORMAL);
        OLEDPage::oledFlipped = false;
        OLEDPage::oledForcedOff = false;
        OLEDPage::has4DirectionControls = false;
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        std::filesystem::create_directories(getNRPMediaDir("/tmp"));
    }
    void TearDown() override {
        if (!IsSkipped()) {
            OLEDPage::SetCurrentPage(nullptr);
            OLEDPage::SetDisplayDriver(nullptr);
            std::error_code ignored;
            std::filesystem::remove_all(getNRPMediaDir("/config"), ignored);
            std::filesystem::remove_all(getNRPMediaDir("/tmp"), ignored);
            signal(SIGPIPE, previousPipeAction);
        }
        Base::TearDown();
    }

    // A fresh panel of `height` rows in place of the current one.
    void usePanel(int height) {
        auto driver = std::make_unique<PixelDisplayDriver>(height);
        panel = driver.get();
        OLEDPage::SetDisplayDriver(std::move(driver));
    }

    // The daemon's answers: its status and bridge counters ("" for no answer
    // that parses).
    std::string daemonAnswer(const std::string& request) {
        if (startsWith(request, "GET /nrpd/status "))
            return TestHttpServer::response("200 OK", statusBody);
        if (startsWith(request, "GET /nrpd/e131stats "))
            return TestHttpServer::response("200 OK", bridgeBody);
        return TestHttpServer::response("404 Not Found", "Not Found");
    }
    std::string webAnswer(const std::string& request) {
        if (startsWith(request, "GET /api/playlists/playable "))
            return TestHttpServer::response("200 OK", playlistsBody);
        return TestHttpServer::response("200 OK", "ok");
    }

    // "METHOD /path" of every request a stand-in read, in order.
    static std::vector<std::string> requestLines(TestHttpServer& server) {
        std::vector<std::string> lines;
        for (const std::string& request : server.requests())
            lines.push_back(request.substr(0, request.find(" HTTP/")));
        return lines;
    }
    static std::string bodyOf(const std::string& request) {
        size_t end = request.find("\r\n\r\n");
        return end == std::string::npos ? "" : request.substr(end + 4);
    }
    // The web server's request lines holding `path`, or all of them.
    std::vector<std::string> webRequests(const std::string& path = "") {
        std::vector<std::string> lines;
        for (const std::string& line : requestLines(web)) {
            if (path.empty() || contains(line, path))
                lines.push_back(line);
        }
        return lines;
    }
    // The bodies of the test-pattern requests the web server received, once
    // `count` of them have arrived (the page does not wait for the answer).
    std::vector<Json::Value> testModeBodies(size_t count) {
        std::vector<Json::Value> bodies;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            bodies.clear();
            for (const std::string& request : web.requests()) {
                if (startsWith(request, "POST /api/testmode ")) {
                    Json::Value body;
                    LoadJsonFromString(bodyOf(request), body);
                    bodies.push_back(body);
                }
            }
            if (bodies.size() >= count || std::chrono::steady_clock::now() > deadline)
                return bodies;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The text calls of the picture on the panel now.
    const std::vector<PixelDisplayDriver::Text>& texts() const { return panel->texts; }
    std::vector<std::string> textsOnly() const {
        std::vector<std::string> only;
        for (const auto& text : panel->texts)
            only.push_back(text.text);
        return only;
    }
    // The highlighted item of the menu on the panel.
    std::string highlighted() const {
        for (const auto& text : panel->texts) {
            if (!text.white && text.y > 0)
                return text.text;
        }
        return "";
    }
    // Every item of the current menu, found by moving the highlight round once.
    std::vector<std::string> menuItems() {
        OLEDPage* menu = OLEDPage::GetCurrentPage();
        std::vector<std::string> items = { highlighted() };
        for (int step = 0; step < 40; step++) {
            menu->doAction("Down");
            if (highlighted() == items.front())
                return items;
            items.push_back(highlighted());
        }
        return items;
    }

    PixelDisplayDriver* panel = nullptr;
    std::unique_ptr<TestHttpServer> daemon;
    TestHttpServer web;
    std::string statusBody = R"({"mode_name":"player","status_name":"idle"})";
    std::string bridgeBody = R"({"universes":[]})";
    std::string playlistsBody = "[]";

private:
    static inline int originalUts = -1;
    sighandler_t previousPipeAction = SIG_DFL;
};
