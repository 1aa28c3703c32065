// The HTTP virtual display, with viewers on loopback in a private network
// namespace: the response header and the chunked events byte for byte,
// which lights each frame sends, and viewers that connect late, stop
// reading, hang up, come in too great a number or get high descriptors.

#include "channeloutput/HTTPVirtualDisplay.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Sequence.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestNetNamespace.h"
#include "version.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(30);

bool Eventually(const std::function<bool()>& condition) {
    auto end = Clock::now() + DEADLINE;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        poll(nullptr, 0, 10);
    }
    return true;
}

// A browser's side of the stream: a TCP connection to the display's port.
class Viewer {
public:
    explicit Viewer(int port, int receiveBuffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Viewer() { Close(); }

    void Close() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // Hangs up with a reset, so the display's next write to it fails.
    void Reset() {
        linger abort{ 1, 0 };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        Close();
    }
    void Send(const std::string& text) {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }

    // Reads what has arrived, waiting at most `waitMs`; false at the end of the stream.
    bool Read(int waitMs) {
        pollfd p{ fd, POLLIN, 0 };
        if (poll(&p, 1, waitMs) <= 0)
            return true;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            received.append(buffer, size_t(n));
        return n > 0 || (n < 0 && errno == EAGAIN);
    }
    // Reads until `text` has arrived; false when it did not in time.
    bool ReadUntil(const std::string& text) {
        auto end = Clock::now() + DEADLINE;
        while (received.find(text) == std::string::npos) {
            if (Clock::now() > end || !Read(100))
                return false;
        }
        return true;
    }
    // Reads until the display closes the connection; false when it did not in time.
    bool ReadToEnd() {
        auto end = Clock::now() + DEADLINE;
        while (Clock::now() < end) {
            if (!Read(100))
                return true;
        }
        return false;
    }

    int fd = -1;
    bool connected = false;
    std::string received;
};

// The chunk that carries `event`.
std::string Chunk(const std::string& event) {
    char length[16];
    snprintf(length, sizeof(length), "%zx\r\n", event.size());
    return length + event + "\r\n";
}

// The identifier of an event.
int EventId(const std::string& event) {
    return event.rfind("id: ", 0) == 0 ? std::stoi(event.substr(4)) : -1;
}

std::string Event(int id, const std::string& data) {
    return "id: " + std::to_string(id) + "\r\nevent: message\r\ndata: " + data + "\r\n\r\n";
}

class HTTPVirtualDisplayTest : public NetNamespaceTest<LoggedTest> {
protected:
    void SetUp() override {
        NetNamespaceTest<LoggedTest>::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        channels.assign(Sequence::CHANNEL_BUFFER_SIZE, 0);
        // The viewers' comings and goings are debug lines.
        savedLevel = LOG_CHANNELOUT.level;
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    }
    void TearDown() override {
        display.reset();
        LOG_CHANNELOUT.level = savedLevel;
        std::filesystem::remove(getNRPMediaDir("/config/virtualdisplaymap"));
        NetNamespaceTest<LoggedTest>::TearDown();
    }

    // Each test its own port: the last one's closed connections may still hold theirs.
    int Start(const std::string& map, int port) {
        std::ofstream(getNRPMediaDir("/config/virtualdisplaymap")) << map;
        Json::Value config;
        config["type"] = "HTTPVirtualDisplay";
        config["port"] = port;
        display = std::make_unique<HTTPVirtualDisplayOutput>(0, 3000);
        return display->Init(config);
    }

    // One frame as the output thread plays it; the event it made.
    std::string Frame() {
        display->PrepData(channels.data());
        display->SendData(channels.data());
        return display->message();
    }

    bool Viewers(size_t count) {
        return Eventually([&] { return display->connectionCount() == count; });
    }

    bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    std::vector<uint8_t> channels;
    std::unique_ptr<HTTPVirtualDisplayOutput> display;
    int savedLevel = LOG_LEVEL_INFO;
};

TEST_F(HTTPVirtualDisplayTest, AnyRequestGetsTheHeaderAndThenChangedLightsAsChunks) {
    ASSERT_EQ(Start("800,600\n100,40,0,3,RGB\n", 32328), 1);
    EXPECT_EQ(display->width(), 800);
    EXPECT_EQ(display->height(), 600);
    Viewer viewer(32328);
    ASSERT_TRUE(viewer.connected);
    viewer.Send("GET /any/path/at/all?x=1 HTTP/1.1\r\nHost: nrp\r\n\r\n");
    ASSERT_TRUE(viewer.ReadUntil("\r\n\r\n"));
    std::regex header("HTTP/1\\.1 200 OK\r\nContent-Type: text/event-stream;charset=UTF-8\r\n"
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n"
                      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\S+ \\d{4}\r\n"
                      "Server: nrpd\r\nX-Powered-By: NRP/" +
                      std::regex_replace(getNRPVersion(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                      "\r\nCache-Control: no-cache, private\r\nAccess-Control-Allow-Origin: \\*\r\n"
                      "Access-Control-Allow-Credentials: true\r\n\r\n");
    EXPECT_TRUE(std::regex_match(viewer.received, header)) << viewer.received;
    ASSERT_TRUE(Viewers(1));

    channels[0] = 255;
    std::string event = Frame();
    int id = EventId(event);
    // X 100 is "1a", Y 600 - 40 = 560 is "8m".
    ASSERT_EQ(event, Event(id, "/00:1a8m"));
    std::string headerText = viewer.received;
    ASSERT_TRUE(viewer.ReadUntil(Chunk(event)));
    EXPECT_EQ(viewer.received, headerText + Chunk(event));
    EXPECT_EQ(Chunk(Event(0, "/00:1a8m")), "29\r\nid: 0\r\nevent: message\r\ndata: /00:1a8m\r\n\r\n\r\n");
}

TEST_F(HTTPVirtualDisplayTest, OnlyLightsWhoseSixBitColourChangedAreSentGroupedByColour) {
    ASSERT_EQ(Start("4100,100\n"
                    "100,40,0,3,RGB\n"  // X 100, Y 60: 1a0y
                    "5,5,3,3,RGB\n"     // 051V
                    "6,6,6,3,RGB\n"     // 061U
                    "4095,10,9,3,RGB\n" // six characters: 0//01Q
                    "4094,11,12,3,RGB\n" // four: /+1P
                    "7,7,15,3,RGB\n",   // stays black
                    32401),
              1);
    Viewer viewer(32401);
    ASSERT_TRUE(Viewers(1));

    channels[0] = 255;
    channels[3] = 255;
    channels[8] = 255;
    std::string first = Frame();
    int id = EventId(first);
    // Code "/00" sorts before "00/": "/" comes before the digits.
    EXPECT_EQ(first, Event(id, "/00:1a0y;051V|00/:061U"));
    EXPECT_EQ(Frame(), "");
    channels[0] = 200;
    EXPECT_EQ(Frame(), Event(id + 2, "o00:1a0y"));
    // 202 / 4 is 200 / 4.
    channels[0] = 202;
    EXPECT_EQ(Frame(), "");
    channels[10] = 255;
    channels[13] = 255;
    std::string last = Frame();
    EXPECT_EQ(last, Event(id + 4, "0/0:0//01Q;/+1P"));
    ASSERT_TRUE(viewer.ReadUntil(Chunk(last)));
    EXPECT_EQ(viewer.received.substr(viewer.received.find("\r\n\r\n") + 4),
              Chunk(first) + Chunk(Event(id + 2, "o00:1a0y")) + Chunk(last));
}

TEST_F(HTTPVirtualDisplayTest, WithoutViewersNothingIsBuiltAndANewViewerGetsEveryLitLight) {
    ASSERT_EQ(Start("800,600\n100,40,0,3,RGB\n5,5,3,3,RGB\n6,6,6,3,RGB\n", 32402), 1);
    channels[0] = 255;
    EXPECT_EQ(Frame(), "");
    auto viewer = std::make_unique<Viewer>(32402);
    ASSERT_TRUE(Viewers(1));
    std::string event = Frame();
    int id = EventId(event);
    EXPECT_EQ(event, Event(id, "/00:1a8m"));
    viewer.reset();
    ASSERT_TRUE(Viewers(0));
    channels[3] = 255;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Frame(), "");

    // Frames without viewers did not count; the lit lights all come again.
    Viewer late(32402);
    ASSERT_TRUE(Viewers(1));
    EXPECT_EQ(Frame(), Event(id + 1, "/00:1a8m;059J"));
    EXPECT_EQ(Frame(), "");
    Viewer another(32402);
    ASSERT_TRUE(Viewers(2));
    std::string again = Frame();
    EXPECT_EQ(again, Event(id + 3, "/00:1a8m;059J"));
    ASSERT_TRUE(another.ReadUntil(Chunk(again)));
    ASSERT_TRUE(late.ReadUntil(Chunk(again)));
}

TEST_F(HTTPVirtualDisplayTest, AViewerThatHangsUpIsForgottenAndTheOthersGoOn) {
    ASSERT_EQ(Start("800,600\n100,40,0,3,RGB\n", 32403), 1);
    Viewer stays(32403);
    ASSERT_TRUE(Viewers(1));
    // A write to a viewer that hung up is answered with a reset, and the
    // write after it raises SIGPIPE unless the send says not to: SIGPIPE
    // would end this process as it would the daemon. The frames follow the
    // hang-up at once, before the display notices it.
    for (int round = 0; round < 30; round++) {
        Viewer leaves(32403);
        ASSERT_TRUE(Viewers(2));
        channels[0] = uint8_t(round * 8 + 4);
        std::string event = Frame();
        ASSERT_TRUE(leaves.ReadUntil(Chunk(event)));
        ASSERT_TRUE(stays.ReadUntil(Chunk(event)));
        leaves.Close();
        for (int i = 1; i <= 3; i++) {
            channels[0] = uint8_t(round * 8 + 4 + i * 64);
            Frame();
        }
        ASSERT_TRUE(Viewers(1));
    }
    channels[0] = 1;
    std::string event = Frame();
    ASSERT_TRUE(stays.ReadUntil(Chunk(event)));
}

TEST_F(HTTPVirtualDisplayTest, AtMostThirtyTwoViewersAreServed) {
    ASSERT_EQ(Start("800,600\n100,40,0,3,RGB\n", 32404), 1);
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (size_t i = 0; i < HTTPVirtualDisplayOutput::MAX_CONNECTIONS; i++) {
        viewers.push_back(std::make_unique<Viewer>(32404));
        ASSERT_TRUE(viewers.back()->ReadUntil("\r\n\r\n"));
    }
    ASSERT_TRUE(Viewers(32));
    Viewer turnedAway(32404);
    EXPECT_TRUE(turnedAway.ReadToEnd());
    EXPECT_EQ(turnedAway.received, "");
    EXPECT_TRUE(Logged("32 viewers are already connected; turning another away\n"));

    viewers.front().reset();
    ASSERT_TRUE(Viewers(31));
    Viewer next(32404);
    ASSERT_TRUE(next.ReadUntil("\r\n\r\n"));
    ASSERT_TRUE(Viewers(32));
}

TEST_F(HTTPVirtualDisplayTest, AViewerThatStopsReadingIsClosedWithoutHoldingUpFrames) {
    // 4000 lights that all change every frame: some 20 kB a chunk.
    std::string map = "800,600\n";
    for (int i = 0; i < 4000; i++)
        map += std::to_string(i % 800) + "," + std::to_string(i / 800) + "," + std::to_string(i * 3) + ",3,RGB\n";
    ASSERT_EQ(Start(map, 32405), 1);
    Viewer reading(32405);
    Viewer stalled(32405, 4096);
    ASSERT_TRUE(Viewers(2));

    std::vector<std::string> sent;
    // Each frame returns at once: a blocking send to the stalled viewer
    // would stop this loop for good.
    for (int frame = 1; frame < 5000 && display->connectionCount() == 2; frame++) {
        std::fill(channels.begin(), channels.begin() + 12000, uint8_t(frame % 2 ? 255 : 0));
        for (int i = 0; i < 4000; i++)
            channels[i * 3 + i % 3] = uint8_t(frame * 4 + i);
        sent.push_back(Chunk(Frame()));
        for (size_t before = 0; before != reading.received.size();) {
            before = reading.received.size();
            ASSERT_TRUE(reading.Read(0));
        }
    }
    ASSERT_EQ(display->connectionCount(), 1u);
    // Whichever comes first on a loaded machine: the queue limit, or the
    // time its data has not moved.
    if (Logged(": it fell behind\n")) {
        EXPECT_GE(sent.size(), HTTPVirtualDisplayOutput::MAX_QUEUED_CHUNKS);
    } else {
        EXPECT_TRUE(Logged(": it stopped taking data\n")) << LogText();
    }

    // The reading viewer has every frame, whole and in order.
    std::string all;
    for (const std::string& chunk : sent)
        all += chunk;
    ASSERT_TRUE(reading.ReadUntil(sent.back()));
    EXPECT_EQ(reading.received.substr(reading.received.find("\r\n\r\n") + 4), all);
    // The stalled one gets whole chunks up to where it was closed.
    EXPECT_TRUE(stalled.ReadToEnd());
    std::string got = stalled.received.substr(stalled.received.find("\r\n\r\n") + 4);
    EXPECT_EQ(all.compare(0, got.size(), got), 0);
}

// Viewers that never read hold no place for long. Once what they were sent
// stops moving, a new viewer takes the place of the one stalled longest when
// all places are taken, and a few seconds on every stalled one is closed,
// although no frame follows; a viewer that reads keeps its place.
TEST_F(HTTPVirtualDisplayTest, StalledViewersGiveUpTheirPlaces) {
    std::string map = "800,600\n";
    for (int i = 0; i < 4000; i++)
        map += std::to_string(i % 800) + "," + std::to_string(i / 800) + "," + std::to_string(i * 3) + ",3,RGB\n";
    ASSERT_EQ(Start(map, 32408), 1);
    // The oldest viewer, the only one that reads.
    Viewer reading(32408);
    ASSERT_TRUE(Viewers(1));
    std::vector<std::unique_ptr<Viewer>> idle;
    while (idle.size() + 1 < HTTPVirtualDisplayOutput::MAX_CONNECTIONS)
        idle.push_back(std::make_unique<Viewer>(32408, 4096));
    ASSERT_TRUE(Viewers(HTTPVirtualDisplayOutput::MAX_CONNECTIONS));

    // Two frames of some 20 kB each: more than an idle viewer's window
    // takes, far fewer than the queue limit.
    std::string last;
    for (int frame = 1; frame <= 2; frame++) {
        for (int i = 0; i < 12000; i++)
            channels[i] = uint8_t(frame * 64 + i);
        last = Chunk(Frame());
    }
    ASSERT_TRUE(reading.ReadUntil(last));
    ASSERT_EQ(display->connectionCount(), HTTPVirtualDisplayOutput::MAX_CONNECTIONS);

    // A newcomer is let in (it gets the response header) instead of being closed unanswered.
    auto admitted = [](Viewer& viewer) {
        while (viewer.received.find("\r\n\r\n") == std::string::npos) {
            if (!viewer.Read(100))
                return false;
        }
        return true;
    };
    std::unique_ptr<Viewer> newcomer;
    ASSERT_TRUE(Eventually([&] {
        newcomer = std::make_unique<Viewer>(32408);
        return admitted(*newcomer);
    }));
    EXPECT_TRUE(Logged(": it stalled and a new viewer needs its place\n")) << LogText();
    EXPECT_EQ(display->connectionCount(), HTTPVirtualDisplayOutput::MAX_CONNECTIONS);

    // The other idle viewers go as well, with no frame to notice them by.
    ASSERT_TRUE(Viewers(2));
    EXPECT_TRUE(Logged(": it stopped taking data\n"));
    channels[0] ^= 0xFF;
    std::string next = Chunk(Frame());
    ASSERT_TRUE(reading.ReadUntil(next));
    ASSERT_TRUE(newcomer->ReadUntil(next));
    EXPECT_EQ(display->connectionCount(), 2u);
}

TEST_F(HTTPVirtualDisplayTest, ViewersOnDescriptorsAbove1023AreServed) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "the descriptor limit is " << limit.rlim_max;
    rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    while (filler.empty() || filler.back() < 1100) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }

    ASSERT_EQ(Start("800,600\n100,40,0,3,RGB\n", 32406), 1);
    {
        Viewer viewer(32406);
        ASSERT_GT(viewer.fd, 1023);
        ASSERT_TRUE(Viewers(1));
        viewer.Send("GET / HTTP/1.1\r\n\r\n");
        channels[0] = 255;
        std::string event = Frame();
        ASSERT_TRUE(viewer.ReadUntil(Chunk(event)));
        EXPECT_TRUE(Eventually([&] { return Logged("Data read from socket"); }));
    }
    // Its hang-up is seen too.
    EXPECT_TRUE(Viewers(0));
    display.reset();
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(HTTPVirtualDisplayTest, AMapWithoutAPreviewSizeFailsInit) {
    for (const char* map : { "100,40,0,3,RGB\n", "", "# only a comment\n", "0,600\n" }) {
        SCOPED_TRACE(map);
        EXPECT_EQ(Start(map, 32407), 0);
        EXPECT_TRUE(Logged("Error, unable to initialize pixel map\n"));
    }
    EXPECT_TRUE(Logged("does not start with the preview size\n"));
    EXPECT_TRUE(Logged("a preview of 0 x 600 cannot be shown\n"));
}

} // namespace
