// Tests of the family boards on SPI port 0 and of their configuration
// datagrams: the board is a simulated spidev (its answers give the detection
// response), the configuration files live in the temporary installation's
// media directory, and the datagrams go between loopback sockets of a
// private network namespace. Runs from a temporary installation root
// (rooted_tests).

#include "tarvel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TarvelBoard.h"
#include "support/TestNetNamespace.h"
#include "util/DeviceIO.h"

namespace {

using TarvelTest = TarvelBoardTest;

// Each model gets its clock and its own stored configuration, twice, and
// only when asked to configure; a board that answers 0 is no board.
TEST_F(TarvelTest, DetectionSetsTheModelsClockAndSendsItsConfiguration) {
    const Bytes daughterboard = configImage(0xCC, 1);
    const Bytes mainboard = configImage(0xCD, 2);
    const Bytes unknown = configImage(0xCC, 3);
    writeConfig("Tarvel.DXQV1", daughterboard);
    writeConfig("Tarvel.Mainboard-alpha", mainboard);
    writeConfig("Tarvel.DXQ", unknown);
    struct Case {
        uint8_t code;
        int configure;
        int found;
        const char* model;
        // Transfers after the detection frame.
        std::vector<DeviceEvent> configuration;
    };
    const Case cases[] = {
        { 2, 1, 1, "DXQ v1.x",
          { spiEvent(8000000, frameOf(daughterboard)), spiEvent(8000000, frameOf(daughterboard)) } },
        { 1, 1, 1, "Mainboard v2.x",
          { spiEvent(16000000, frameOf(mainboard)), spiEvent(16000000, frameOf(mainboard)) } },
        { 7, 1, 1, "UNKNOWN", { spiEvent(8000000, frameOf(unknown)), spiEvent(8000000, frameOf(unknown)) } },
        { 129, 1, 1, "Quorrin", {} },
        { 2, 0, 1, "DXQ v1.x", {} },
        { 0, 1, 0, nullptr, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " configure " + std::to_string(c.configure));
        forgetTransfers();
        boardAnswers({ c.code, 4, 17, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5 });
        EXPECT_EQ(DetectTarvelHardware(c.configure), c.found);
        std::vector<DeviceEvent> expected = { spiEvent(8000000, ZERO_FRAME) };
        expected.insert(expected.end(), c.configuration.begin(), c.configuration.end());
        EXPECT_EQ(transfers(), expected);
        EXPECT_EQ(tarvelSpi != nullptr, c.found == 1);
        if (c.model) {
            EXPECT_TRUE(logged(std::string("    Model           : ") + c.model)) << LogText();
            EXPECT_TRUE(logged("    Firmware Version: 4.17"));
        }
        delete tarvelSpi;
        tarvelSpi = nullptr;
    }
    EXPECT_TRUE(logged("Setting SPI speed to 16000000 for Quorrin hardware.")) << LogText();
}

// Without SPI port 0 both the detect and the detect-and-configure paths
// report no board and say why on the ChannelOut log.
TEST_F(TarvelTest, NoSpiPortMeansNoHardware) {
    std::filesystem::remove(board.path(SPI_PORT_0));
    for (int configure : { 0, 1 })
        EXPECT_EQ(DetectTarvelHardware(configure), 0) << "configure " << configure;
    int count = 0;
    for (const std::string& message : LogMessages())
        count += message == "Unable to set SPI speed to detect hardware";
    EXPECT_EQ(count, 2) << LogText();
    EXPECT_EQ(tarvelSpi, nullptr);
}

// Only a whole 1024-byte configuration goes to the board.
TEST_F(TarvelTest, ConfigurationOfAnyOtherSizeIsNotSent) {
    ASSERT_TRUE(OpenTarvelSpi(8000000));
    EXPECT_EQ(TarvelConfigureHardware("Tarvel.DXQ"), -1) << "no file";
    Bytes image = configImage(0xCC, 9);
    for (size_t size : { image.size() - 1, image.size() + 1 }) {
        image.resize(size, 0x77);
        writeConfig("Tarvel.DXQ", image);
        EXPECT_EQ(TarvelConfigureHardware("Tarvel.DXQ"), -1) << size;
        EXPECT_TRUE(logged("Invalid data in Tarvel.DXQ, unable to write Tarvel config"));
    }
    EXPECT_TRUE(transfers().empty());

    delete tarvelSpi;
    tarvelSpi = nullptr;
    writeConfig("Tarvel.DXQ", configImage(0xCC, 9));
    EXPECT_EQ(TarvelConfigureHardware("Tarvel.DXQ"), -1);
    EXPECT_TRUE(logged("Unable to configure Tarvel hardware, no SPI"));
}

// Files are cut at 2048 bytes both ways, and only regular files of the
// config folder itself are read.
TEST_F(TarvelTest, ConfigurationFilesAreCappedAndStayInTheConfigFolder) {
    Bytes big(3000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i);
    EXPECT_EQ(TarvelWriteConfig("Tarvel.DXQ", big.data(), int(big.size())), TARVEL_MAX_CONFIG_FILE);
    EXPECT_TRUE(logged("Tried to write out 3000 bytes when max is 2048"));
    EXPECT_EQ(readConfig("Tarvel.DXQ"), Bytes(big.begin(), big.begin() + TARVEL_MAX_CONFIG_FILE));

    writeConfig("Tarvel.DXQ", big);
    uint8_t buffer[TARVEL_MAX_CONFIG_FILE + 16];
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(TarvelReadConfig("Tarvel.DXQ", buffer), TARVEL_MAX_CONFIG_FILE);
    EXPECT_EQ(buffer[TARVEL_MAX_CONFIG_FILE], 0xEE);

    std::string elsewhere = Path("elsewhere");
    std::ofstream(elsewhere) << "not a configuration";
    std::filesystem::remove(configPath("Tarvel.DXQ"));
    std::filesystem::create_symlink(elsewhere, configPath("Tarvel.DXQ"));
    EXPECT_EQ(TarvelReadConfig("Tarvel.DXQ", buffer), -1);
    EXPECT_EQ(TarvelWriteConfig("Tarvel.DXQ", big.data(), 10), -1);
    EXPECT_EQ(readFile(elsewhere), "not a configuration");
    EXPECT_EQ(TarvelReadConfig("../settings", buffer), -1);
}

// The datagrams, between loopback sockets of a private namespace that also
// holds a second subnet on a bridge.
class TarvelProtocolTest : public NetNamespaceTest<TarvelTest> {
protected:
    static constexpr const char* OTHER_SUBNET_ADDRESS = "10.98.0.1";
    static constexpr const char* OTHER_SUBNET_PEER = "10.98.0.5";

    static void SetUpTestSuite() {
        NetNamespaceTest::SetUpTestSuite();
        if (skipReason.empty() && !TestNetNamespace::addBridge("tarvel0", { "10.98.0.1/24", "10.98.0.5/24" }))
            skipReason = "cannot add a bridge";
    }

    void SetUp() override {
        NetNamespaceTest::SetUp();
        if (IsSkipped())
            return;
        server = boundSocket("127.0.0.1", serverAddress);
        peer = boundSocket("127.0.0.1", peerAddress);
        fence = boundSocket("127.0.0.1", fenceAddress);
    }
    void TearDown() override {
        StopTarvelWorker();
        for (int fd : { server, peer, fence }) {
            if (fd >= 0)
                close(fd);
        }
        NetNamespaceTest::TearDown();
    }

    static int boundSocket(const char* address, sockaddr_in& bound) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        inet_pton(AF_INET, address, &any.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0) << strerror(errno);
        socklen_t length = sizeof(bound);
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        return fd;
    }
    static in_addr_t address(const char* text) {
        in_addr value{};
        inet_pton(AF_INET, text, &value);
        return value.s_addr;
    }

    // Hands a datagram from the peer (or `from`) to the handler as if it had
    // arrived at `local`.
    void deliver(const Bytes& datagram, const char* local = "127.0.0.1") {
        deliverFrom(datagram, peerAddress, local);
    }
    void deliverFrom(const Bytes& datagram, const sockaddr_in& from, const char* local) {
        ProcessTarvelPacket(server, from, address(local), datagram.data(), datagram.size());
    }
    // A datagram that arrives at `fd` within the time-out, which only a
    // failing test reaches.
    static std::optional<Bytes> awaitReply(int fd, int timeoutMs = 30000) {
        pollfd ready{ fd, POLLIN, 0 };
        if (poll(&ready, 1, timeoutMs) != 1)
            return std::nullopt;
        return pendingReply(fd);
    }
    static std::optional<Bytes> pendingReply(int fd) {
        Bytes reply(4096);
        ssize_t got = recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
        if (got < 0)
            return std::nullopt;
        reply.resize(size_t(got));
        return reply;
    }
    // Waits until every request handed over so far has been carried out: the
    // worker takes them in order, so once a configure request sent after
    // them is answered, they are done and their answers are here.
    void settle() {
        ProcessTarvelPacket(server, fenceAddress, address("127.0.0.1"), request(0xCC, 0x03).data(), 7);
        ASSERT_TRUE(awaitReply(fence)) << "the worker did not answer";
    }
    // What the handler sent to `fd` (the peer) for the requests so far.
    std::optional<Bytes> replyTo(int fd) {
        settle();
        return pendingReply(fd);
    }
    std::optional<Bytes> reply() { return replyTo(peer); }

    // A command datagram cut to `size` bytes.
    static Bytes request(uint8_t board, uint8_t command, size_t size = 7) {
        Bytes datagram = { 0x55, 0x55, 0x55, 0x55, 0x55, board, command };
        datagram.resize(size, 0);
        return datagram;
    }
    static Bytes setData(uint8_t board, uint8_t stop, uint8_t mark) {
        Bytes datagram = configImage(board, mark);
        datagram[6] = 0x01;
        datagram[7] = stop;
        return datagram;
    }
    // A pass-through datagram of channel data for `offset`, cut to `size` bytes.
    static Bytes passThrough(int offset, size_t size = 1024) {
        Bytes datagram = { 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55, uint8_t(offset & 0xFF), uint8_t(offset >> 8) };
        for (size_t i = 8; i < 1024; i++)
            datagram.push_back(uint8_t(i % 251 + 1));
        datagram.resize(size);
        return datagram;
    }

    int server = -1;
    int peer = -1;
    int fence = -1;
    sockaddr_in serverAddress{};
    sockaddr_in peerAddress{};
    sockaddr_in fenceAddress{};
};

// The query reply field by field: this system's name and loopback settings,
// and the board's detection answer read afresh.
TEST_F(TarvelProtocolTest, QueryReportsThisSystemAndTheBoardsAnswer) {
    ASSERT_TRUE(OpenTarvelSpi(8000000));
    boardAnswers({ 2, 1, 5, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xEE });
    deliver(request(0xCD, 0x00));
    std::optional<Bytes> answer = reply();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 60u);
    EXPECT_EQ(Bytes(answer->begin(), answer->begin() + 7), (Bytes{ 0x55, 0x55, 0x55, 0x55, 0x55, 0xCD, 0x00 }));
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    std::string name(host, strnlen(host, 31));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->data() + 7)), name);
    EXPECT_EQ(Bytes(answer->begin() + 7 + long(name.size()), answer->begin() + 40), Bytes(33 - name.size(), 0));
    EXPECT_EQ(Bytes(answer->begin() + 40, answer->begin() + 44), (Bytes{ 127, 0, 0, 1 }));
    EXPECT_EQ(Bytes(answer->begin() + 44, answer->begin() + 48), (Bytes{ 0xFF, 0xFF, 0xFF, 0xFF })) << "no gateway";
    EXPECT_EQ(Bytes(answer->begin() + 48, answer->begin() + 52), (Bytes{ 255, 0, 0, 0 }));
    EXPECT_EQ(Bytes(answer->begin() + 52, answer->end()), (Bytes{ 2, 1, 5, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7 }));
    EXPECT_EQ(transfers(), (std::vector<DeviceEvent>{ spiEvent(8000000, ZERO_FRAME) }));

    // Configure reports the same settings and changes nothing.
    deliver(request(0xCC, 0x03));
    std::optional<Bytes> configured = reply();
    ASSERT_TRUE(configured);
    Bytes expected(answer->begin(), answer->begin() + 53);
    expected[5] = 0xCC;
    expected[6] = 0x03;
    expected[52] = 0;
    EXPECT_EQ(*configured, expected);

    // Without a board the answer's bytes are zeros.
    delete tarvelSpi;
    tarvelSpi = nullptr;
    deliver(request(0xCC, 0x00));
    answer = reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Bytes(answer->begin() + 52, answer->end()), Bytes(8, 0));
    EXPECT_TRUE(logged("Error retrieving hardware data via SPI"));
}

// Datagrams that are not requests, and requests too short to hold their
// fields, are dropped unanswered and reach neither the files nor the board.
TEST_F(TarvelProtocolTest, ForeignAndShortDatagramsAreIgnored) {
    ASSERT_TRUE(OpenTarvelSpi(8000000));
    SetSetting("DXQEnabled", 1);
    Bytes shortSetData = setData(0xCC, 0, 1);
    shortSetData.pop_back();
    Bytes wrongHeader = request(0xCC, 0x00);
    wrongHeader[3] = 0x54;
    const std::pair<const char*, Bytes> cases[] = {
        { "board CE", request(0xCE, 0x00) },
        { "command 04", request(0xCC, 0x04) },
        { "header", wrongHeader },
        { "6-byte query", request(0xCC, 0x00, 6) },
        { "one byte", Bytes{ 0x55 } },
        { "1023-byte set data", shortSetData },
        { "1023-byte pass-through", passThrough(0, 1023) },
        { "5-byte pass-through", passThrough(0, 5) },
    };
    for (const auto& [name, datagram] : cases) {
        SCOPED_TRACE(name);
        deliver(datagram);
        EXPECT_FALSE(reply());
    }
    EXPECT_TRUE(transfers().empty());
    EXPECT_FALSE(std::filesystem::exists(configPath("Tarvel.DXQ")));
}

// Only senders on the subnet of the interface a datagram arrived at are
// served: anyone else could rewrite the board or bounce replies elsewhere.
TEST_F(TarvelProtocolTest, OnlySendersOnTheArrivalSubnetAreAnswered) {
    sockaddr_in neighbourAddress{};
    int neighbour = boundSocket(OTHER_SUBNET_PEER, neighbourAddress);
    struct Case {
        const char* name;
        const sockaddr_in& from;
        int socket;
        const char* local;
        bool answered;
    };
    const Case cases[] = {
        { "loopback", peerAddress, peer, "127.0.0.1", true },
        { "same bridge subnet", neighbourAddress, neighbour, OTHER_SUBNET_ADDRESS, true },
        { "loopback sender at the bridge", peerAddress, peer, OTHER_SUBNET_ADDRESS, false },
        { "bridge sender at loopback", neighbourAddress, neighbour, "127.0.0.1", false },
        { "unknown arrival address", peerAddress, peer, "0.0.0.0", false },
        { "address of no interface", peerAddress, peer, "127.0.0.2", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliverFrom(setData(0xCD, 0, 4), c.from, c.local);
        deliverFrom(request(0xCD, 0x00), c.from, c.local);
        std::optional<Bytes> first = replyTo(c.socket);
        std::optional<Bytes> second = replyTo(c.socket);
        EXPECT_EQ(first.has_value(), c.answered);
        EXPECT_EQ(second.has_value(), c.answered);
        EXPECT_EQ(std::filesystem::exists(configPath("Tarvel.Mainboard-alpha")), c.answered);
        std::filesystem::remove(configPath("Tarvel.Mainboard-alpha"));
    }
    close(neighbour);
    EXPECT_TRUE(logged("Ignoring a family configuration datagram from 127.0.0.1: not on the subnet of 10.98.0.1"))
        << LogText();
}

// Set data stores the datagram's 1024 bytes and sends them to the board
// twice; get data returns the stored file with byte 6 set to 02.
TEST_F(TarvelProtocolTest, SetDataStoresAndAppliesAndGetDataReturnsIt) {
    ASSERT_TRUE(OpenTarvelSpi(8000000));
    Bytes datagram = setData(0xCC, 0, 6);
    datagram.resize(1100, 0x99);
    deliver(datagram);
    EXPECT_EQ(reply(), (Bytes{ 0x55, 0x55, 0x55, 0x55, 0x55, 0xCC, 0x01, 0x00 }));
    Bytes stored(datagram.begin(), datagram.begin() + TARVEL_CONFIG_SIZE);
    EXPECT_EQ(readConfig("Tarvel.DXQ"), stored);
    EXPECT_EQ(transfers(), (std::vector<DeviceEvent>{ spiEvent(8000000, frameOf(stored)),
                                                       spiEvent(8000000, frameOf(stored)) }));

    deliver(request(0xCC, 0x02));
    Bytes returned = stored;
    returned[6] = 0x02;
    EXPECT_EQ(reply(), returned);

    // The main board's file does not exist yet: nothing to return.
    deliver(request(0xCD, 0x02));
    EXPECT_FALSE(reply());
}

// Without a board the file is still stored and the status says the board
// could not be configured.
TEST_F(TarvelProtocolTest, SetDataWithoutABoardAnswersFE) {
    deliver(setData(0xCD, 1, 8));
    EXPECT_EQ(reply(), (Bytes{ 0x55, 0x55, 0x55, 0x55, 0x55, 0xCD, 0x01, 0xFE }));
    EXPECT_EQ(readConfig("Tarvel.Mainboard-alpha"), Bytes(setData(0xCD, 1, 8)));
}

// Pass-through data must end inside the 32774-byte frame, after its 6-byte
// header; it is sent only while the daughterboard output is enabled.
TEST_F(TarvelProtocolTest, PassThroughSendsOnlyDataThatFitsTheFrame) {
    ASSERT_TRUE(OpenTarvelSpi(8000000));
    struct Case {
        int offset;
        int enabled;
        bool sent;
    };
    const Case cases[] = {
        { 0, 1, true }, { 31752, 1, true }, { 31753, 1, false }, { 31758, 1, false }, { 65535, 1, false },
        { 0, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " enabled " + std::to_string(c.enabled));
        SetSetting("DXQEnabled", c.enabled);
        forgetTransfers();
        Bytes datagram = passThrough(c.offset);
        deliver(datagram);
        EXPECT_FALSE(reply());
        std::vector<DeviceEvent> expected;
        if (c.sent) {
            Bytes frame = frameOf({ 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55 });
            std::copy(datagram.begin() + 8, datagram.end(), frame.begin() + 6 + c.offset);
            expected.push_back(spiEvent(8000000, frame));
        }
        EXPECT_EQ(transfers(), expected);
        if (c.enabled && !c.sent) {
            EXPECT_TRUE(logged("Offset " + std::to_string(c.offset) + " is invalid: Invalid argument"));
        }
    }
}

// A board that is slow to answer holds up only the unit's worker: every
// request is taken at once, a queue's worth waits its turn and is carried out
// in order, and what comes past a full queue is dropped with a line.
TEST_F(TarvelProtocolTest, RequestsNeverWaitForTheBoard) {
    ASSERT_TRUE(OpenTarvelSpi(8000000));
    SetSetting("DXQEnabled", 1);
    // The board answers through a FIFO: a transfer waits until it is let go.
    const std::string answers = board.path(SPI_PORT_0) + DeviceIO::ANSWERS_SUFFIX;
    std::filesystem::remove(answers);
    ASSERT_EQ(mkfifo(answers.c_str(), 0600), 0);

    std::mutex lock;
    std::condition_variable changed;
    bool boardReached = false;
    bool delivered = false;
    bool heldUp = false;
    std::thread holder([&] {
        // Returns once a transfer opens the answers.
        int fd = open(answers.c_str(), O_WRONLY | O_CLOEXEC);
        {
            std::unique_lock<std::mutex> guard(lock);
            boardReached = true;
            changed.notify_all();
            // Were the handler itself waiting on the board, nothing more could be delivered.
            heldUp = !changed.wait_for(guard, std::chrono::seconds(10), [&] { return delivered; });
        }
        // Later transfers find an empty answer file and go on at once.
        std::string plain = answers + ".plain";
        std::ofstream(plain).close();
        std::filesystem::rename(plain, answers);
        if (fd >= 0)
            close(fd);
    });
    // However the test ends, the holder is let go: a reader opening the
    // FIFO ends its wait in open.
    struct Release {
        std::thread& holder;
        std::mutex& lock;
        std::condition_variable& changed;
        bool& delivered;
        std::string answers;
        ~Release() {
            {
                std::lock_guard<std::mutex> guard(lock);
                delivered = true;
            }
            changed.notify_all();
            int fd = open(answers.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            holder.join();
            if (fd >= 0)
                close(fd);
        }
    } release{ holder, lock, changed, delivered, answers };

    deliver(request(0xCD, 0x00));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return boardReached; }));
    }
    // The worker is in the query's transfer; behind it a full queue, a
    // configure last, then two more.
    const Bytes stored = setData(0xCC, 0, 7);
    std::vector<Bytes> queued = { passThrough(0), stored, request(0xCC, 0x02) };
    while (queued.size() < TARVEL_QUEUED_REQUESTS - 1)
        queued.push_back(request(0xCD, 0x00));
    queued.push_back(request(0xCD, 0x03));
    for (const Bytes& datagram : queued)
        deliver(datagram);
    deliver(request(0xCD, 0x00));
    deliver(setData(0xCD, 0, 9));
    {
        std::lock_guard<std::mutex> guard(lock);
        delivered = true;
    }
    changed.notify_all();
    EXPECT_FALSE(heldUp) << "delivering a request waited for the board";

    // Answers in order: the first query, set data, get data, the queries, the configure.
    std::vector<Bytes> replies;
    while (replies.size() < TARVEL_QUEUED_REQUESTS) {
        std::optional<Bytes> answer = awaitReply(peer);
        ASSERT_TRUE(answer) << "after " << replies.size() << " answers";
        replies.push_back(*answer);
    }
    EXPECT_EQ(replies[1], (Bytes{ 0x55, 0x55, 0x55, 0x55, 0x55, 0xCC, 0x01, 0x00 }));
    Bytes returned = stored;
    returned[6] = 0x02;
    EXPECT_EQ(replies[2], returned);
    for (size_t i : { size_t(0), size_t(3), TARVEL_QUEUED_REQUESTS - 2 })
        EXPECT_EQ(Bytes(replies[i].begin(), replies[i].begin() + 7), request(0xCD, 0x00)) << i;
    EXPECT_EQ(Bytes(replies.back().begin(), replies.back().begin() + 7), request(0xCD, 0x03));
    // The two past the queue were never carried out.
    settle();
    EXPECT_FALSE(pendingReply(peer));
    EXPECT_FALSE(std::filesystem::exists(configPath("Tarvel.Mainboard-alpha")));
    EXPECT_TRUE(logged("Dropping a family configuration datagram from 127.0.0.1: " +
                       std::to_string(TARVEL_QUEUED_REQUESTS) + " are already waiting"))
        << LogText();

    // On the board: the first query's frame, the pass-through frame, the
    // configuration twice, then the other queries'.
    Bytes passed = frameOf({ 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55 });
    Bytes data = passThrough(0);
    std::copy(data.begin() + 8, data.end(), passed.begin() + 6);
    std::vector<DeviceEvent> expected = { spiEvent(8000000, ZERO_FRAME), spiEvent(8000000, passed),
                                          spiEvent(8000000, frameOf(stored)), spiEvent(8000000, frameOf(stored)) };
    for (size_t i = 0; i < TARVEL_QUEUED_REQUESTS - 4; i++)
        expected.push_back(spiEvent(8000000, ZERO_FRAME));
    EXPECT_EQ(transfers(), expected);
}

} // namespace
