// Receive load on the network input bridge: 2,000 E1.31 universes of 512
// channels at 40 frames a second (80,000 packets a second) sent over a veth
// pair from a second network namespace, received by the bridge on a main loop
// like the daemon's and forwarded by the output thread through the UDP output
// (2,000 universes to an address that drops them). Prints packets received,
// loss, and CPU per received packet of the receiving thread and of the whole
// process. Needs root.
// Usage: bridge [seconds]   (BRIDGE_DEBUG=1 logs the bridge and outputs at debug level)

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "BenchSupport.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/UDPOutput.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "e131bridge.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr int UNIVERSES = 2000;
constexpr int CHANNELS = 512;
constexpr int FRAMES_PER_SECOND = 40;
constexpr const char* BRIDGE = "10.98.0.1";
constexpr const char* SENDER = "10.98.0.2";
// Nobody holds it: the forwarded frames leave the veth and are dropped.
constexpr const char* SINK = "10.98.0.3";
constexpr const char* ROOT_MARKER = "NRP_BRIDGE_BENCH_ROOT";

// ---- the sender, in its own namespace ---------------------------------------

std::vector<uint8_t> e131Packet(int universe) {
    std::vector<uint8_t> packet(126 + CHANNELS, 0);
    packet[1] = 0x10;
    memcpy(packet.data() + 4, "ASC-E1.17", 9);
    packet[21] = 4;
    packet[43] = 2;
    packet[113] = uint8_t(universe >> 8);
    packet[114] = uint8_t(universe);
    packet[117] = 2;
    packet[123] = uint8_t((CHANNELS + 1) >> 8);
    packet[124] = uint8_t(CHANNELS + 1);
    return packet;
}

// Sends every universe once per frame period for `seconds`; the datagrams sent.
long sendFrames(int seconds) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5568);
    inet_pton(AF_INET, BRIDGE, &to.sin_addr);
    std::vector<std::vector<uint8_t>> packets;
    for (int u = 1; u <= UNIVERSES; u++)
        packets.push_back(e131Packet(u));
    std::vector<iovec> iovecs(UNIVERSES);
    std::vector<mmsghdr> messages(UNIVERSES);
    for (int i = 0; i < UNIVERSES; i++) {
        iovecs[i] = { packets[i].data(), packets[i].size() };
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof(to);
        messages[i].msg_hdr.msg_iov = &iovecs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    long sent = 0;
    auto period = std::chrono::microseconds(1000000 / FRAMES_PER_SECOND);
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; frame < seconds * FRAMES_PER_SECOND; frame++) {
        for (auto& packet : packets) {
            packet[111] = uint8_t(frame);
            packet[126 + frame % CHANNELS] = uint8_t(frame);
        }
        for (int from = 0; from < UNIVERSES;) {
            int count = sendmmsg(fd, messages.data() + from, UNIVERSES - from, 0);
            if (count <= 0)
                break;
            from += count;
            sent += count;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    close(fd);
    return sent;
}

// ---- the network -------------------------------------------------------------

// The sender process: a namespace of its own at the far end of the veth. It
// reports its datagram count through `result` once told to start on `go`.
pid_t startSender(int seconds, int go, int result) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        bool made = unshare(CLONE_NEWNET) == 0 && runShell("ip link set lo up");
        char flag = made ? 1 : 0;
        if (write(ready[1], &flag, 1) != 1 || !made)
            _exit(1);
        char start = 0;
        if (read(go, &start, 1) != 1 || start != 1)
            _exit(1);
        long sent = sendFrames(seconds);
        bool told = write(result, &sent, sizeof(sent)) == sizeof(sent);
        // The veth pair goes with this namespace: stay until the bridge is done.
        char done = 0;
        _exit(told && read(go, &done, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    char flag = 0;
    bool made = read(ready[0], &flag, 1) == 1 && flag == 1;
    close(ready[0]);
    return made ? child : -1;
}

bool makeNetwork(pid_t sender) {
    std::string pid = std::to_string(sender);
    if (!runShell("ip link set lo up && ip link add eth0 type veth peer name peer0 netns " + pid +
             " && ip addr add " + std::string(BRIDGE) + "/24 dev eth0 && ip link set eth0 up"))
        return false;
    return runShell("nsenter -t " + pid + " -n ip addr add " + SENDER + "/24 dev peer0") &&
           runShell("nsenter -t " + pid + " -n ip link set peer0 up") &&
           runShell("ip neigh replace " + std::string(SINK) + " lladdr 02:00:00:00:00:03 dev eth0 nud permanent");
}

// ---- set-up ------------------------------------------------------------------

void writeConfiguration() {
    Json::Value inputs;
    Json::Value group;
    group["active"] = 1;
    group["id"] = 1;
    group["universeCount"] = UNIVERSES;
    group["startChannel"] = 1;
    group["channelCount"] = CHANNELS;
    group["type"] = 1;
    group["address"] = BRIDGE;
    inputs["channelInputs"][0]["type"] = "universes";
    inputs["channelInputs"][0]["enabled"] = 1;
    inputs["channelInputs"][0]["universes"].append(group);
    SaveJsonToFile(inputs, getNRPMediaDir("/config/ci-universes.json"), "\t");
}

void addUdpOutput() {
    std::string config = R"({"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1,
        "interface": "eth0", "universes": [{"type": 1, "id": 1, "universeCount": )" +
                         std::to_string(UNIVERSES) + R"(, "startChannel": 1, "channelCount": )" +
                         std::to_string(CHANNELS) + R"(, "address": ")" + SINK + R"(", "monitor": 0}]})";
    auto output = std::make_unique<UDPOutput>(0, UNIVERSES * CHANNELS);
    output->Init(LoadJsonFromString(config));
    NRPChannelOutputInstance instance;
    instance.startChannel = 0;
    instance.channelCount = UNIVERSES * CHANNELS;
    instance.output = std::move(output);
    channelOutputs.push_back(std::move(instance));
}

// The daemon's main loop, cut down to what the bridge needs.
void mainLoop(std::map<int, std::function<bool(int)>>& callbacks, double seconds) {
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (const auto& [fd, callback] : callbacks) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    epoll_event events[20];
    while (std::chrono::steady_clock::now() < end) {
        int count = epoll_wait(epollFd, events, 20, 10);
        bool forceFrame = false;
        for (int i = 0; i < count; i++)
            forceFrame |= callbacks[events[i].data.fd](events[i].data.fd);
        if (!ChannelOutputThreadIsRunning() && sequence->hasBridgeData())
            StartChannelOutputThread();
        if (forceFrame)
            ForceChannelOutputNow();
    }
    close(epollFd);
}

// Datagrams that left eth0 (sysfs would show the first namespace's devices).
uint64_t transmittedPackets() {
    uint64_t count = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (item->ifa_addr && item->ifa_addr->sa_family == AF_PACKET && item->ifa_data &&
            strcmp(item->ifa_name, "eth0") == 0)
            count = static_cast<rtnl_link_stats*>(item->ifa_data)->tx_packets;
    }
    freeifaddrs(list);
    return count;
}

uint64_t packetsReceived() {
    uint64_t total = 0;
    Json::Value rows = GetE131UniverseBytesReceived()["universes"];
    for (const Json::Value& row : rows) {
        if (row["id"].isInt())
            total += std::stoull(row["packetsReceived"].asString());
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv(ROOT_MARKER))
        return runFromScratchRoot(argv, ROOT_MARKER, { "config" });
    int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    int go[2];
    int result[2];
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || pipe(go) != 0 || pipe(result) != 0) {
        fprintf(stderr, "bridge needs root to make its network namespaces\n");
        return 1;
    }
    pid_t sender = startSender(seconds, go[0], result[1]);
    if (sender < 0 || !makeNetwork(sender)) {
        fprintf(stderr, "bridge could not make its veth pair\n");
        return 1;
    }
    SetLogFile("stderr");
    for (NRPLoggerInstance* logger : { &LOG_E131BRIDGE, &LOG_CHANNELOUT, &LOG_SEQUENCE, &LOG_GENERAL })
        logger->level = getenv("BRIDGE_DEBUG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN;
    SetSetting("nrpMode", "player");
    SetSetting("E131BridgingInterval", 1000 / FRAMES_PER_SECOND);
    writeConfiguration();
    sequence = new Sequence();
    addUdpOutput();

    std::map<int, std::function<bool(int)>> callbacks;
    Bridge_Initialize(callbacks);
    // The output thread keeps the period it has while bridge data is held.
    SetChannelOutputRefreshRate(FRAMES_PER_SECOND);
    ResetBytesReceived();
    uint64_t transmittedBefore = transmittedPackets();

    char start = 1;
    if (write(go[1], &start, 1) != 1)
        return 1;
    double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    // The frames forwarded are counted until the bridged data has expired.
    mainLoop(callbacks, seconds + 1.5);
    double threadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
    double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    uint64_t forwarded = transmittedPackets() - transmittedBefore;

    long sent = 0;
    if (read(result[0], &sent, sizeof(sent)) != sizeof(sent))
        sent = 0;
    uint64_t received = packetsReceived();

    StopChannelOutputThread();
    if (write(go[1], &start, 1) != 1)
        kill(sender, SIGTERM);
    waitpid(sender, nullptr, 0);
    Bridge_Shutdown();
    CloseChannelOutputs();
    delete sequence;
    sequence = nullptr;

    double loss = sent > 0 ? 100.0 * double(sent - long(received)) / double(sent) : 100.0;
    printf("bridge: %d E1.31 universes x %d channels at %d frames/s for %d s over a veth pair\n", UNIVERSES, CHANNELS,
           FRAMES_PER_SECOND, seconds);
    printf("  packets sent              : %ld (%.0f/s)\n", sent, double(sent) / seconds);
    printf("  packets received          : %llu\n", (unsigned long long)received);
    printf("  loss                      : %.3f %%\n", loss);
    printf("  packets forwarded         : %llu (%.0f/s, %.1f frames of %d universes a second)\n",
           (unsigned long long)forwarded, double(forwarded) / (seconds + 1.5),
           double(forwarded) / (seconds + 1.5) / UNIVERSES, UNIVERSES);
    printf("  CPU per packet, receiving : %.2f us (main-loop thread)\n", threadCpu * 1e6 / double(received));
    printf("  CPU per packet, process   : %.2f us (receiving and forwarding)\n", processCpu * 1e6 / double(received));
    return 0;
}
