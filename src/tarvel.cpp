// The product family's boards on SPI port 0: which board answers, its stored
// configurations and the family's UDP configuration protocol.

#include "tarvel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "Player.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/SPIUtils.h"
#include "util/SafeFiles.h"

SPIUtils* tarvelSpi = nullptr;
const uint8_t TARVEL_DATA_HEADER[TARVEL_HEADER_SIZE] = { 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55 };

namespace {

constexpr int DETECT_SPEED = 8000000;
constexpr uint8_t COMMAND_BYTE = 0x55;
constexpr uint8_t DATA_BYTE = 0xCC;
constexpr uint8_t DAUGHTERBOARD = 0xCC;
constexpr uint8_t MAINBOARD = 0xCD;
// A command datagram's header and command byte; set data and pass-through
// carry a whole configuration frame's worth of bytes.
constexpr size_t COMMAND_SIZE = 7;
constexpr size_t DATA_DATAGRAM_SIZE = 1024;
constexpr int PASS_THROUGH_HEADER = 8;
constexpr int PASS_THROUGH_LENGTH = DATA_DATAGRAM_SIZE - PASS_THROUGH_HEADER;
// The board answers detection with its model and firmware in these bytes.
constexpr int DETECT_ANSWER_SIZE = 8;
constexpr int QUERY_REPLY_SIZE = 60;
constexpr int CONFIGURE_REPLY_SIZE = 53;
constexpr int SET_DATA_REPLY_SIZE = 8;

enum Command : uint8_t { QUERY = 0, SET_DATA = 1, GET_DATA = 2, CONFIGURE = 3 };

// Pass-through data is shown in a block of this many channels from its
// offset, the rest of the block blank.
constexpr int PASS_THROUGH_BLOCK = 4096;

struct TarvelModel {
    const char* name;
    // Empty when the board takes no stored configuration.
    const char* configFile;
    int speed;
};

TarvelModel modelFor(uint8_t code) {
    switch (code) {
    case 1:
        return { "Mainboard v2.x", "Tarvel.Mainboard-alpha", 16000000 };
    case 2:
        return { "DXQ v1.x", "Tarvel.DXQV1", 8000000 };
    case 3:
        return { "DXQ v2.x", "Tarvel.DXQV2", 8000000 };
    case 129:
        return { "Quorrin", "", 16000000 };
    default:
        return { "UNKNOWN", "Tarvel.DXQ", 8000000 };
    }
}

// Keeps a frame whole on the bus while the output thread, the main loop or
// a new clock all reach for the one handle.
std::mutex spiLock;

// One full-duplex frame: the board's answer replaces `frame`.
int exchangeFrame(uint8_t* frame) {
    std::lock_guard<std::mutex> lock(spiLock);
    return tarvelSpi ? tarvelSpi->xfer(frame, nullptr, TARVEL_FRAME_SIZE) : -1;
}

// The board answers a frame of zeros with what it is.
int TarvelDetectHardware(uint8_t* response) {
    LogDebug(LOG_SETTINGS, "TarvelDetectHardware(%p)\n", (void*)tarvelSpi);
    memset(response, 0, TARVEL_FRAME_SIZE);
    return exchangeFrame(response);
}

std::unique_ptr<uint8_t[]> allocateFrame() {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[TARVEL_FRAME_SIZE]());
}

// An accepted datagram, copied for the worker; `socket` is a duplicate of the
// one it arrived on, so the answer goes out there whatever becomes of that.
struct Request {
    int socket = -1;
    sockaddr_in sender{};
    in_addr_t local = 0;
    std::array<uint8_t, DATA_DATAGRAM_SIZE> data{};
};

void handleRequest(const Request& request);

// The one thread that carries out the protocol's requests in order. Board
// transfers, configuration files and the pauses that bracket them take
// hundreds of milliseconds; on the main loop a neighbour's datagrams froze
// playback and the scheduler for that long each.
class RequestWorker {
public:
    ~RequestWorker() { stop(); }

    // False when the queue is full or the thread cannot start.
    bool add(Request& request) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_waiting.size() >= TARVEL_QUEUED_REQUESTS)
            return false;
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { run(); });
            } catch (const std::system_error& error) {
                LogLimited(LOG_LEVEL_ERROR, LOG_SETTINGS, "Could not start the family request thread: %s\n",
                           threadErrorText(error));
                return false;
            }
        }
        m_waiting.push_back(request);
        m_changed.notify_all();
        return true;
    }

    void stop() {
        std::thread ending;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
            ending = std::move(m_thread);
        }
        m_changed.notify_all();
        if (ending.joinable())
            ending.join();
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Request& request : m_waiting)
            close(request.socket);
        m_waiting.clear();
        m_stopping = false;
    }

    // Sleeps `ms`, cut short when the thread is told to stop.
    void pause(int ms) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_stopping; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(m_lock);
        while (true) {
            m_changed.wait(guard, [this] { return m_stopping || !m_waiting.empty(); });
            if (m_stopping)
                return;
            Request request = m_waiting.front();
            m_waiting.pop_front();
            guard.unlock();
            try {
                handleRequest(request);
            } catch (const std::exception& error) {
                LogErr(LOG_SETTINGS, "Handling a family configuration datagram failed: %s\n", error.what());
            }
            close(request.socket);
            guard.lock();
        }
    }

    std::mutex m_lock;
    // New requests, a stop, and the end of a pause.
    std::condition_variable m_changed;
    std::deque<Request> m_waiting;
    std::thread m_thread;
    bool m_stopping = false;
};

RequestWorker& worker() {
    static RequestWorker instance;
    return instance;
}

void sleepMS(int ms) {
    worker().pause(ms);
}

std::string configFolder() {
    return getNRPMediaDir("/config");
}

std::string addressText(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr value{ address };
    inet_ntop(AF_INET, &value, text, sizeof(text));
    return text;
}

// The netmask of the interface address `local`; false when no interface
// holds it.
bool netmaskOf(in_addr_t local, in_addr_t& netmask) {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        LogLimited(LOG_LEVEL_ERROR, LOG_SETTINGS, "Error getting interfaces list: %s\n", strerror(errno));
        return false;
    }
    bool found = false;
    for (ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != local)
            continue;
        netmask = reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        found = true;
    }
    freeifaddrs(interfaces);
    return found;
}

// Whether `sender` is on the subnet of the interface the datagram arrived at.
bool onArrivalSubnet(const sockaddr_in& sender, in_addr_t local) {
    in_addr_t netmask = 0;
    if (local == 0 || !netmaskOf(local, netmask))
        return false;
    return ((sender.sin_addr.s_addr ^ local) & netmask) == 0;
}

void sendReply(int socket, const sockaddr_in& sender, const uint8_t* reply, int length) {
    if (sendto(socket, reply, size_t(length), 0, reinterpret_cast<const sockaddr*>(&sender), sizeof(sender)) < 0)
        LogDebug(LOG_SETTINGS, "ERROR: sentto failed\n");
}

// Dotted text as 4 bytes in network order; FF FF FF FF for anything else.
void putAddress(uint8_t* to, const char* text) {
    in_addr address;
    if (inet_pton(AF_INET, text, &address) != 1)
        address.s_addr = INADDR_NONE;
    memcpy(to, &address.s_addr, 4);
}

// This system's name and network settings on the interface of `local`.
void PopulatePiConfig(const std::string& local, uint8_t* reply) {
    std::string interface = FindInterfaceForIP(local);
    char address[INET_ADDRSTRLEN] = "";
    char netmask[INET_ADDRSTRLEN] = "";
    char gateway[INET_ADDRSTRLEN] = "";
    GetInterfaceAddress(interface.c_str(), address, netmask, gateway);
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    strncpy(reinterpret_cast<char*>(reply + 7), host, 31);
    reply[39] = 0;
    putAddress(reply + 40, address);
    putAddress(reply + 44, gateway);
    putAddress(reply + 48, netmask);
}

void fillHeader(uint8_t* reply, uint8_t board, uint8_t command) {
    memset(reply, COMMAND_BYTE, 5);
    reply[5] = board;
    reply[6] = command;
}

const char* configFileFor(uint8_t board) {
    return board == DAUGHTERBOARD ? "Tarvel.DXQ" : "Tarvel.Mainboard-alpha";
}

void TarvelQueryHardware(int socket, const sockaddr_in& sender, in_addr_t local, const uint8_t* request) {
    LogDebug(LOG_SETTINGS, "TarvelQueryHardware(%p)\n", (const void*)&sender);
    uint8_t reply[QUERY_REPLY_SIZE] = {};
    std::unique_ptr<uint8_t[]> response = allocateFrame();
    if (response && TarvelDetectHardware(response.get()) == TARVEL_FRAME_SIZE) {
        memcpy(reply + 52, response.get(), DETECT_ANSWER_SIZE);
        if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
            HexDump("Tarvel Hardware Query Info Response", response.get(), DETECT_ANSWER_SIZE, LOG_SETTINGS);
    } else {
        LogErr(LOG_SETTINGS, "Error retrieving hardware data via SPI\n");
    }
    fillHeader(reply, request[5], QUERY);
    PopulatePiConfig(addressText(local), reply);
    if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
        HexDump("Tarvel Query Hardware result", reply, QUERY_REPLY_SIZE, LOG_SETTINGS);
    sendReply(socket, sender, reply, QUERY_REPLY_SIZE);
}

void TarvelSetData(int socket, const sockaddr_in& sender, const uint8_t* request) {
    LogDebug(LOG_SETTINGS, "TarvelSetData(%p)\n", (const void*)&sender);
    uint8_t reply[SET_DATA_REPLY_SIZE];
    fillHeader(reply, request[5], SET_DATA);
    reply[7] = 0x00;
    const char* file = configFileFor(request[5]);
    TarvelWriteConfig(file, request, TARVEL_CONFIG_SIZE);
    bool apply = true;
    if (sequence && sequence->IsSequenceRunning()) {
        if (request[7] == 0x01) {
            Player::INSTANCE.StopNow(0);
        } else {
            reply[7] = 0xFF;
            apply = false;
        }
    }
    if (apply && TarvelConfigureHardware(file) != 0)
        reply[7] = 0xFE;
    if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
        HexDump("Tarvel Set Data result", reply, SET_DATA_REPLY_SIZE, LOG_SETTINGS);
    sendReply(socket, sender, reply, SET_DATA_REPLY_SIZE);
}

void TarvelGetData(int socket, const sockaddr_in& sender, const uint8_t* request) {
    LogDebug(LOG_SETTINGS, "TarvelGetData(%p)\n", (const void*)&sender);
    uint8_t buffer[TARVEL_MAX_CONFIG_FILE] = {};
    int length = TarvelReadConfig(configFileFor(request[5]), buffer);
    if (length < 0)
        return;
    buffer[6] = GET_DATA;
    if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
        HexDump("Tarvel Get Data result", buffer, 8, LOG_SETTINGS);
    sendReply(socket, sender, buffer, length);
}

void TarvelConfigurePi(int socket, const sockaddr_in& sender, in_addr_t local, const uint8_t* request) {
    LogDebug(LOG_SETTINGS, "TarvelConfigurePi(%p)\n", (const void*)&sender);
    uint8_t reply[CONFIGURE_REPLY_SIZE] = {};
    fillHeader(reply, request[5], CONFIGURE);
    PopulatePiConfig(addressText(local), reply);
    if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
        HexDump("Tarvel Configure Pi result", reply, CONFIGURE_REPLY_SIZE, LOG_SETTINGS);
    sendReply(socket, sender, reply, CONFIGURE_REPLY_SIZE);
}

bool allBytes(const uint8_t* data, int count, uint8_t value) {
    for (int i = 0; i < count; i++) {
        if (data[i] != value)
            return false;
    }
    return true;
}

// The smallest datagram of the kind that `data` (at least one byte) starts.
size_t neededSize(const uint8_t* data, size_t length) {
    if (data[0] == DATA_BYTE)
        return DATA_DATAGRAM_SIZE;
    return length >= COMMAND_SIZE && data[6] == SET_DATA ? DATA_DATAGRAM_SIZE : COMMAND_SIZE;
}

// Pass-through stops channel output for a third of a second each time: a
// playing sequence or bridged data keeps the outputs instead.
bool showPlaying() {
    return sequence && (sequence->IsSequenceRunning() || sequence->hasBridgeData());
}

void handleRequest(const Request& request) {
    const uint8_t* data = request.data.data();
    if (data[0] == DATA_BYTE) {
        TarvelPassThroughData(data[6] | data[7] << 8, data + PASS_THROUGH_HEADER, PASS_THROUGH_LENGTH);
        return;
    }
    switch (data[6]) {
    case QUERY:
        TarvelQueryHardware(request.socket, request.sender, request.local, data);
        break;
    case SET_DATA:
        TarvelSetData(request.socket, request.sender, data);
        break;
    case GET_DATA:
        TarvelGetData(request.socket, request.sender, data);
        break;
    case CONFIGURE:
        TarvelConfigurePi(request.socket, request.sender, request.local, data);
        break;
    }
}

} // namespace

bool OpenTarvelSpi(int speed) {
    std::lock_guard<std::mutex> lock(spiLock);
    delete tarvelSpi;
    tarvelSpi = new SPIUtils(0, speed);
    if (!tarvelSpi->isOk()) {
        delete tarvelSpi;
        tarvelSpi = nullptr;
        return false;
    }
    return true;
}

bool TarvelSendFrame(uint8_t* frame, NRPLoggerInstance& logger) {
    // Sent frames are not kept, so the board's answer may overwrite this one.
    int sent = exchangeFrame(frame);
    if (sent != TARVEL_FRAME_SIZE) {
        LogErr(logger, "Error: SPI->xfer returned %d, expecting %d\n", sent, TARVEL_FRAME_SIZE);
        return false;
    }
    return true;
}

int DetectTarvelHardware(int configure) {
    if (!tarvelSpi && !OpenTarvelSpi(DETECT_SPEED)) {
        LogErr(LOG_CHANNELOUT, "Unable to set SPI speed to detect hardware\n");
        return 0;
    }
    std::unique_ptr<uint8_t[]> response = allocateFrame();
    int received = response ? TarvelDetectHardware(response.get()) : -1;
    LogDebug(LOG_SETTINGS, "TarvelDetectHardware response size %d\n", received);
    if (received == TARVEL_FRAME_SIZE && WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
        HexDump("Tarvel Detect Hardware Response", response.get(), DETECT_ANSWER_SIZE, LOG_SETTINGS);
    if (received != TARVEL_FRAME_SIZE || response[0] == 0) {
        std::lock_guard<std::mutex> lock(spiLock);
        delete tarvelSpi;
        tarvelSpi = nullptr;
        return 0;
    }
    TarvelModel model = modelFor(response[0]);
    LogInfo(LOG_SETTINGS, "Tarvel Hardware Detected on SPI port %d\n", 0);
    LogInfo(LOG_SETTINGS, "    Model           : %s\n", model.name);
    LogInfo(LOG_SETTINGS, "    Firmware Version: %d.%d\n", response[1], response[2]);
    if (!configure)
        return 1;
    LogInfo(LOG_SETTINGS, "Setting SPI speed to %d for %s hardware.\n", model.speed, model.name);
    if (!OpenTarvelSpi(model.speed)) {
        LogErr(LOG_CHANNELOUT, "Unable to set SPI speed to %d for %s\n", model.speed, model.name);
        return 0;
    }
    if (*model.configFile)
        TarvelConfigureHardware(model.configFile);
    return 1;
}

int TarvelConfigureHardware(const std::string& file) {
    LogDebug(LOG_SETTINGS, "TarvelConfigureHardware(%s)\n", file.c_str());
    std::unique_ptr<uint8_t[]> frame = allocateFrame();
    if (!frame) {
        LogErr(LOG_SETTINGS, "Unable to allocate %d byte buffer for writing Tarvel config: %s\n", TARVEL_FRAME_SIZE,
               strerror(ENOMEM));
        return -1;
    }
    if (!tarvelSpi) {
        LogErr(LOG_SETTINGS, "Unable to configure Tarvel hardware, no SPI\n");
        return -1;
    }
    uint8_t config[TARVEL_MAX_CONFIG_FILE];
    if (TarvelReadConfig(file, config) != TARVEL_CONFIG_SIZE) {
        LogErr(LOG_SETTINGS, "Invalid data in %s, unable to write Tarvel config\n", file.c_str());
        return -1;
    }
    auto loadFrame = [&] {
        memcpy(frame.get(), config, TARVEL_CONFIG_SIZE);
        memset(frame.get() + TARVEL_CONFIG_SIZE, 0, TARVEL_FRAME_SIZE - TARVEL_CONFIG_SIZE);
    };
    auto dumpAnswer = [&] {
        if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
            HexDump("Tarvel Hardware Config Response", frame.get(), 8, LOG_SETTINGS);
    };
    loadFrame();
    DisableChannelOutput();
    sleepMS(100);
    if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
        HexDump("Tarvel Hardware Config", frame.get(), TARVEL_CONFIG_SIZE, LOG_SETTINGS);
    // The board takes the configuration from the second of two frames.
    int sent = exchangeFrame(frame.get());
    if (sent != TARVEL_FRAME_SIZE)
        LogErr(LOG_SETTINGS, "Error: SPI->xfer returned %d, expecting %d\n", sent, TARVEL_FRAME_SIZE);
    dumpAnswer();
    sleepMS(10);
    loadFrame();
    int result = 0;
    sent = exchangeFrame(frame.get());
    if (sent != TARVEL_FRAME_SIZE) {
        LogErr(LOG_CHANNELOUT, "Error: SPI->xfer returned %d, expecting %d\n", sent, TARVEL_FRAME_SIZE);
        result = -1;
    } else {
        dumpAnswer();
    }
    frame.reset();
    sleepMS(100);
    EnableChannelOutput();
    return result;
}

int TarvelReadConfig(const std::string& file, uint8_t* buffer) {
    LogDebug(LOG_SETTINGS, "TarvelReadConfig(%s, %p)\n", file.c_str(), (void*)buffer);
    // Only a regular file in the config folder: a link or a FIFO there must
    // not make the daemon read elsewhere or block.
    int fd = openBeneath(configFolder(), file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0)
            close(fd);
        LogErr(LOG_SETTINGS, "Error opening Tarvel hardware config file %s\n", file.c_str());
        return -1;
    }
    int total = 0;
    while (total < TARVEL_MAX_CONFIG_FILE) {
        ssize_t got = read(fd, buffer + total, size_t(TARVEL_MAX_CONFIG_FILE - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += int(got);
    }
    close(fd);
    return total;
}

int TarvelWriteConfig(const std::string& file, const uint8_t* data, int length, mode_t mode) {
    LogDebug(LOG_SETTINGS, "TarvelWriteConfig(%s, %p, %d)\n", file.c_str(), (const void*)data, length);
    if (length > TARVEL_MAX_CONFIG_FILE) {
        LogWarn(LOG_SETTINGS, "Tried to write out %d bytes when max is %d\n", length, TARVEL_MAX_CONFIG_FILE);
        length = TARVEL_MAX_CONFIG_FILE;
    }
    int fd = openBeneath(configFolder(), file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        // Ends its line, so the next log line is not run into it.
        LogErr(LOG_SETTINGS, "Error opening Tarvel hardware config file %s\n", file.c_str());
        return -1;
    }
    // The mode as asked, whatever the process's umask took away.
    fchmod(fd, mode);
    giveToNrpUser(fd);
    int total = 0;
    while (total < length) {
        ssize_t written = write(fd, data + total, size_t(length - total));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        total += int(written);
    }
    close(fd);
    return total == length ? total : -1;
}

int TarvelPassThroughData(int offset, const uint8_t* data, int length) {
    LogDebug(LOG_SETTINGS, "TarvelPassThroughData(%p)\n", (const void*)data);
    if (showPlaying()) {
        LogLimited(LOG_LEVEL_WARN, LOG_SETTINGS,
                   "Ignoring family pass-through data for offset %d: a show has the outputs\n", offset);
        return -1;
    }
    if (WillLog(LOG_LEVEL_DEBUG, LOG_SETTINGS))
        HexDump("Tarvel Pass-through data", data, length, LOG_SETTINGS);
    DisableChannelOutput();
    sleepMS(100);
    if (getSettingInt("DXQEnabled")) {
        std::unique_ptr<uint8_t[]> frame = allocateFrame();
        if (!frame) {
            LogErr(LOG_SETTINGS, "Unable to allocate %d byte buffer for passing through Tarvel data: %s\n",
                   TARVEL_FRAME_SIZE, strerror(ENOMEM));
            EnableChannelOutput();
            return -1;
        }
        // The data must end inside the frame, after its 6-byte header.
        if (offset >= 0 && TARVEL_HEADER_SIZE + offset + length <= TARVEL_FRAME_SIZE) {
            LogDebug(LOG_SETTINGS, "Offset = %d\n", offset);
            memcpy(frame.get(), TARVEL_DATA_HEADER, TARVEL_HEADER_SIZE);
            memcpy(frame.get() + TARVEL_HEADER_SIZE + offset, data, size_t(length));
            TarvelSendFrame(frame.get(), LOG_SETTINGS);
        } else {
            LogErr(LOG_SETTINGS, "Offset %d is invalid: %s\n", offset, strerror(EINVAL));
        }
        frame.reset();
        sleepMS(100);
    }
    // A show that started meanwhile keeps its frame.
    if (sequence && !showPlaying() && offset >= 0 && offset + PASS_THROUGH_BLOCK <= NRPD_MAX_CHANNELS &&
        length <= PASS_THROUGH_BLOCK) {
        {
            // The output thread may be composing into the same buffer.
            std::lock_guard<std::recursive_mutex> output(outputThreadLock);
            char* channels = sequence->channelData();
            memset(channels + offset, 0, PASS_THROUGH_BLOCK);
            memcpy(channels + offset, data, size_t(length));
            // Outputs send what they prepared, so the frame is prepared first.
            PrepareChannelData(channels);
            sequence->SendSequenceData();
        }
        sequence->SendBlankingData();
    }
    sleepMS(100);
    EnableChannelOutput();
    return length;
}

void ProcessTarvelPacket(int socket, const sockaddr_in& sender, in_addr_t local, const uint8_t* data,
                         size_t length) {
    LogDebug(LOG_SETTINGS, "ProcessTarvelPacket(%p, %p)\n", (const void*)&sender, (const void*)data);
    if (!onArrivalSubnet(sender, local)) {
        LogLimited(LOG_LEVEL_WARN, LOG_SETTINGS,
                   "Ignoring a family configuration datagram from %s: not on the subnet of %s\n",
                   addressText(sender.sin_addr.s_addr).c_str(), addressText(local).c_str());
        return;
    }
    if (length == 0)
        return;
    // Fields are read at fixed offsets: a short datagram would be read past its end.
    size_t needed = neededSize(data, length);
    if (length < needed) {
        LogLimited(LOG_LEVEL_WARN, LOG_SETTINGS,
                   "Ignoring a family configuration datagram of %zu bytes from %s: %zu are needed\n", length,
                   addressText(sender.sin_addr.s_addr).c_str(), needed);
        return;
    }
    bool passThrough = data[0] == DATA_BYTE && allBytes(data, 5, DATA_BYTE) && data[5] == COMMAND_BYTE;
    bool command = allBytes(data, 5, COMMAND_BYTE) && (data[5] == DAUGHTERBOARD || data[5] == MAINBOARD) &&
                   data[6] <= CONFIGURE;
    // Anything else is not a request: it takes no place in the queue.
    if (!passThrough && !command)
        return;
    Request request;
    request.sender = sender;
    request.local = local;
    memcpy(request.data.data(), data, std::min(length, request.data.size()));
    request.socket = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (request.socket < 0) {
        LogLimited(LOG_LEVEL_WARN, LOG_SETTINGS, "Dropping a family configuration datagram from %s: %s\n",
                   addressText(sender.sin_addr.s_addr).c_str(), strerror(errno));
        return;
    }
    if (!worker().add(request)) {
        close(request.socket);
        LogLimited(LOG_LEVEL_WARN, LOG_SETTINGS,
                   "Dropping a family configuration datagram from %s: %zu are already waiting\n",
                   addressText(sender.sin_addr.s_addr).c_str(), TARVEL_QUEUED_REQUESTS);
    }
}

void StopTarvelWorker() {
    worker().stop();
}
