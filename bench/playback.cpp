// Whole-daemon playback: the real nrpd of the build, started from a scratch
// installation root in network and mount namespaces of its own, plays a zstd
// sequence of U universes (512 channels each, 40 frames a second) as E1.31
// unicast over a veth pair. At the far end, in a namespace of its own, a packet
// socket with a memory-mapped ring takes the datagrams before any protocol
// above Ethernet sees them, so the receiver adds as little as possible to the
// daemon's figures. Prints the daemon's CPU per frame, frames delivered,
// packet loss, the spread from the first to the last packet of a frame
// (median and 99th percentile) and the daemon's peak resident memory (VmHWM).
// Needs root.
// Usage: playback [universes] [seconds] [show seconds]   (defaults 1000, 20
// and the seconds played). A show longer than what is played has the larger
// blocks of a long show; only its first seconds are played.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "fseq/FSEQFile.h"
#include "log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t CHANNELS = 512;
constexpr int STEP_MS = 25;
constexpr int FRAMES_PER_SECOND = 1000 / STEP_MS;
constexpr const char* DAEMON_ADDRESS = "10.99.0.1";
// The peer end has no address: the datagrams reach the packet socket and are
// then dropped without an answer.
constexpr const char* PEER_ADDRESS = "10.99.0.2";
constexpr const char* PEER_MAC = "02:00:00:00:00:02";
constexpr const char* SEQUENCE_NAME = "bench.fseq";
constexpr int E131_PORT = 5568;
constexpr size_t E131_HEADER = 126;
constexpr auto STARTUP_SETTLE = 3s;

// ---- the sequence ------------------------------------------------------------

// Every universe of frame f starts with f + 1 (32 bits, little-endian), so the
// receiver tells frames apart and blank frames (0) from all of them; the rest
// is a ramp that moves from frame to frame and compresses like a busy show.
bool writeSequence(const std::string& path, uint32_t universes, uint32_t frames) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(path, 2, FSEQFile::zstd);
    if (!file)
        return false;
    file->seqChannelCount = universes * CHANNELS;
    file->seqNumFrames = frames;
    file->seqStepTime = STEP_MS;
    bool ok = file->writeHeader();
    std::vector<uint8_t> ramp(2 * 256 + CHANNELS);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = uint8_t(i * 3);
    std::vector<uint8_t> frame(file->seqChannelCount);
    for (uint32_t f = 0; f < frames && ok; f++) {
        uint32_t marker = f + 1;
        for (uint32_t u = 0; u < universes; u++) {
            uint8_t* universe = frame.data() + size_t(u) * CHANNELS;
            memcpy(universe, ramp.data() + (f + u) % 256, CHANNELS);
            memcpy(universe, &marker, sizeof(marker));
        }
        ok = file->addFrame(f, frame.data());
    }
    return file->finalize() && ok;
}

void writeOutputs(const fs::path& media, uint32_t universes) {
    std::ofstream(media / "config" / "co-universes.json")
        << R"({"channelOutputs": [{"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1,
            "interface": "eth0", "universes": [{"active": 1, "type": 1, "id": 1, "universeCount": )"
        << universes << R"(, "startChannel": 1, "channelCount": )" << CHANNELS << R"(, "address": ")"
        << PEER_ADDRESS << R"(", "monitor": 0}]}]})";
    std::ofstream(media / "settings") << "";
}

// ---- the receiver, on a thread in the peer namespace --------------------------

// One sending of the channel buffer: the datagrams in a row that carry the
// same E1.31 sequence number, which the daemon steps once for every frame it
// sends. All of them should carry the same frame marker.
struct Sending {
    uint8_t sequenceNumber = 0;
    uint32_t packets = 0;
    uint32_t lowestMarker = UINT32_MAX;
    uint32_t highestMarker = 0;
    int64_t firstNs = 0;
    int64_t lastNs = 0;
};

class Receiver {
public:
    // Moves to a network namespace of its own and waits there for open().
    Receiver() : thread([this] { run(); }) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return threadId != 0; });
    }
    ~Receiver() {
        stopping = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            opening = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

    // -1 when the namespace could not be made.
    pid_t namespaceThread() const { return threadId; }

    // Opens the packet socket on `interface` (already moved in) and starts taking packets.
    bool open(const std::string& interface) {
        std::unique_lock<std::mutex> lock(mutex);
        this->interface = interface;
        opening = true;
        changed.notify_all();
        changed.wait(lock, [this] { return opened != 0; });
        return opened > 0;
    }

    // The highest frame marker seen so far (frame number + 1).
    uint32_t lastMarker() const { return highestMarker; }

    // Stops taking packets; the sendings in the order they arrived, and the
    // packets the ring had no room for.
    std::vector<Sending> stop(uint64_t& ringDrops) {
        stopping = true;
        if (thread.joinable())
            thread.join();
        ringDrops = drops;
        return sendings;
    }

private:
    static constexpr uint32_t RING_BLOCK_BYTES = 1 << 22;
    static constexpr uint32_t RING_BLOCKS = 64;
    static constexpr uint32_t RING_FRAME_BYTES = 2048;

    void run() {
        bool made = unshare(CLONE_NEWNET) == 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            threadId = made ? pid_t(syscall(SYS_gettid)) : -1;
        }
        changed.notify_all();
        std::string name;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return opening; });
            name = interface;
        }
        int fd = made && !stopping ? openRing(name) : -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = fd >= 0 ? 1 : -1;
        }
        changed.notify_all();
        if (fd >= 0)
            receive(fd);
    }

    int openRing(const std::string& name) {
        runShell("ip link set lo up && ip link set " + name + " up");
        int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
        int version = TPACKET_V3;
        tpacket_req3 request{};
        request.tp_block_size = RING_BLOCK_BYTES;
        request.tp_block_nr = RING_BLOCKS;
        request.tp_frame_size = RING_FRAME_BYTES;
        request.tp_frame_nr = RING_BLOCK_BYTES / RING_FRAME_BYTES * RING_BLOCKS;
        request.tp_retire_blk_tov = 10;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = int(if_nametoindex(name.c_str()));
        if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
            setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0) {
            perror("packet ring");
            return -1;
        }
        ring = static_cast<uint8_t*>(
            mmap(nullptr, size_t(RING_BLOCK_BYTES) * RING_BLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (ring == MAP_FAILED || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            perror("packet ring");
            return -1;
        }
        return fd;
    }

    void receive(int fd) {
        uint32_t block = 0;
        while (!stopping) {
            auto* header = reinterpret_cast<tpacket_block_desc*>(ring + size_t(block) * RING_BLOCK_BYTES);
            if (!(header->hdr.bh1.block_status & TP_STATUS_USER)) {
                pollfd ready{ fd, POLLIN | POLLERR, 0 };
                poll(&ready, 1, 50);
                continue;
            }
            auto* packet = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(header) +
                                                          header->hdr.bh1.offset_to_first_pkt);
            for (uint32_t i = 0; i < header->hdr.bh1.num_pkts; i++) {
                take(reinterpret_cast<const uint8_t*>(packet) + packet->tp_mac, packet->tp_snaplen,
                     int64_t(packet->tp_sec) * 1000000000 + packet->tp_nsec);
                packet = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(packet) + packet->tp_next_offset);
            }
            header->hdr.bh1.block_status = TP_STATUS_KERNEL;
            block = (block + 1) % RING_BLOCKS;
        }
        tpacket_stats_v3 stats{};
        socklen_t length = sizeof(stats);
        if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
            drops = stats.tp_drops;
        munmap(ring, size_t(RING_BLOCK_BYTES) * RING_BLOCKS);
        close(fd);
    }

    void take(const uint8_t* frame, uint32_t length, int64_t ns) {
        if (length < sizeof(ether_header) + sizeof(iphdr))
            return;
        const auto* ip = reinterpret_cast<const iphdr*>(frame + sizeof(ether_header));
        size_t udp = sizeof(ether_header) + size_t(ip->ihl) * 4;
        size_t payload = udp + 8;
        if (ip->protocol != IPPROTO_UDP || length < payload + E131_HEADER + 4 ||
            (frame[udp + 2] << 8 | frame[udp + 3]) != E131_PORT)
            return;
        const uint8_t* e131 = frame + payload;
        uint32_t marker;
        memcpy(&marker, e131 + E131_HEADER, sizeof(marker));
        uint8_t sequenceNumber = e131[111];
        if (sendings.empty() || sendings.back().sequenceNumber != sequenceNumber) {
            sendings.emplace_back();
            sendings.back().sequenceNumber = sequenceNumber;
            sendings.back().firstNs = ns;
        }
        Sending& sending = sendings.back();
        sending.packets++;
        sending.lastNs = ns;
        sending.lowestMarker = std::min(sending.lowestMarker, marker);
        sending.highestMarker = std::max(sending.highestMarker, marker);
        if (marker > highestMarker)
            highestMarker = marker;
    }

    std::mutex mutex;
    std::condition_variable changed;
    pid_t threadId = 0;
    std::string interface;
    bool opening = false;
    int opened = 0;
    std::atomic<bool> stopping{ false };
    std::atomic<uint32_t> highestMarker{ 0 };
    uint8_t* ring = nullptr;
    std::vector<Sending> sendings;
    uint64_t drops = 0;
    std::thread thread;
};

// ---- the daemon --------------------------------------------------------------

// CPU seconds of every thread of the process, ended ones included.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // utime and stime are the 14th and 15th fields; the state (3rd) comes first here.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            user = std::stoull(field);
        if (i == 15)
            system = std::stoull(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of the process's status in MB.
double statusMB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

// One segment at a time the veth cuts runs sent with segmentation offload
// before the peer, as a network card does; the packet socket then sees, and
// the daemon pays for, every datagram.
bool makeNetwork(pid_t peer) {
    return runShell("ip link set lo up && ip link add eth0 type veth peer name peer0 address " +
                    std::string(PEER_MAC) + " netns " + std::to_string(peer) + " && ip addr add " +
                    DAEMON_ADDRESS + "/24 dev eth0 && ip link set eth0 gso_max_segs 1 && ip link set eth0 up && " +
                    "ip neigh replace " + PEER_ADDRESS +
                    " lladdr " + PEER_MAC + " dev eth0 nud permanent");
}

struct Figures {
    uint32_t frames = 0;
    uint32_t universes = 0;
    double cpuSeconds = 0;
    double seconds = 0;
    double idleRssMB = 0;
    double peakRssMB = 0;
    uint64_t ringDrops = 0;
};

void report(const Figures& run, const std::vector<Sending>& sendings) {
    std::set<uint32_t> seen;
    std::set<uint32_t> whole;
    uint64_t packets = 0;
    uint64_t expected = 0;
    size_t mixed = 0;
    std::vector<double> spreads;
    for (const Sending& sending : sendings) {
        // Blank frames (start-up, the end) are no frames of the show.
        if (sending.highestMarker == 0)
            continue;
        bool oneFrame = sending.lowestMarker == sending.highestMarker;
        mixed += oneFrame ? 0 : 1;
        seen.insert(sending.highestMarker);
        if (oneFrame && sending.packets >= run.universes)
            whole.insert(sending.highestMarker);
        packets += sending.packets;
        expected += run.universes;
        spreads.push_back(double(sending.lastNs - sending.firstNs) / 1e6);
    }
    printf("playback: %u E1.31 universes x %u channels (%u channels) at %d frames/s, %u frames\n", run.universes,
           CHANNELS, run.universes * CHANNELS, FRAMES_PER_SECOND, run.frames);
    printf("  daemon CPU per frame      : %.3f ms (%.0f %% of a core over %.1f s)\n",
           run.cpuSeconds * 1e3 / run.frames, 100.0 * run.cpuSeconds / run.seconds, run.seconds);
    printf("  frames delivered whole    : %zu of %u (%zu seen in %zu sendings; %zu sendings mixed two frames)\n",
           whole.size(), run.frames, seen.size(), spreads.size(), mixed);
    printf("  packets lost              : %.3f %% of the sendings seen (%llu of %llu; ring drops %llu)\n",
           expected ? 100.0 * double(expected - packets) / double(expected) : 100.0,
           (unsigned long long)(expected - packets), (unsigned long long)expected,
           (unsigned long long)run.ringDrops);
    if (!spreads.empty())
        printf("  first to last packet      : median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
               percentile(spreads, 0.5), percentile(spreads, 0.99), percentile(spreads, 1.0));
    printf("  daemon RSS                : %.1f MB idle before playback, peak (VmHWM) %.1f MB\n", run.idleRssMB,
           run.peakRssMB);
}

int play(const fs::path& root, uint32_t universes, uint32_t frames, uint32_t showFrames) {
    fs::path media = root / "media";
    auto writing = Clock::now();
    if (!writeSequence((media / "sequences" / SEQUENCE_NAME).string(), universes, showFrames)) {
        fprintf(stderr, "cannot write the sequence\n");
        return 1;
    }
    printf("sequence of %u frames, %.1f MB, written in %.1f s\n", showFrames,
           fs::file_size(media / "sequences" / SEQUENCE_NAME) / 1e6,
           std::chrono::duration<double>(Clock::now() - writing).count());
    writeOutputs(media, universes);
    placeFile(buildProgram("nrpd"), (root / "src" / "nrpd").string());

    Receiver receiver;
    if (receiver.namespaceThread() < 0 || !makeNetwork(receiver.namespaceThread()) || !receiver.open("peer0")) {
        fprintf(stderr, "cannot make the veth pair and the packet socket\n");
        return 1;
    }
    pid_t daemon = startDaemon(root.string());
    if (daemon < 0 || !waitForLog(media / "logs" / "nrpd.log", "Starting main processing loop", daemon)) {
        fprintf(stderr, "nrpd did not start; see %s\n", (root / "daemon.out").c_str());
        if (daemon > 0)
            stopDaemon(daemon);
        return 1;
    }

    Figures run;
    run.frames = frames;
    run.universes = universes;
    // The figures start once start-up's blank frame is out and the output
    // thread has ended, 2.5 s of nothing to send later.
    std::this_thread::sleep_for(STARTUP_SETTLE);
    run.idleRssMB = statusMB(daemon, "VmRSS");
    double cpuBefore = processCpuSeconds(daemon);
    auto started = Clock::now();
    bool sent = sendCommand(daemon, std::string("StartSequence,") + SEQUENCE_NAME + ",0");
    auto deadline = started + std::chrono::milliseconds(int64_t(frames) * STEP_MS * 2) + 10s;
    while (sent && receiver.lastMarker() < frames && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    run.cpuSeconds = processCpuSeconds(daemon) - cpuBefore;
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.peakRssMB = statusMB(daemon, "VmHWM");
    // The last frame's datagrams are all in before the count ends.
    std::this_thread::sleep_for(200ms);
    std::vector<Sending> sendings = receiver.stop(run.ringDrops);
    stopDaemon(daemon);
    if (!sent) {
        fprintf(stderr, "cannot reach the daemon's command socket\n");
        return 1;
    }
    report(run, sendings);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    uint32_t universes = uint32_t(argc > 1 ? std::clamp(atoi(argv[1]), 1, 16384) : 1000);
    int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 20;
    int showSeconds = argc > 3 ? std::max(seconds, atoi(argv[3])) : seconds;
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "playback needs root to make its network namespaces\n");
        return 1;
    }
    for (NRPLoggerInstance* logger : { &LOG_SEQUENCE, &LOG_GENERAL })
        logger->level = LOG_LEVEL_WARN;
    std::string root = makeScratchRoot("playback", { "config", "logs", "tmp", "scripts", "sequences", "music",
                                                     "videos", "playlists", "plugins", "effects", "upload" });
    if (root.empty())
        return 1;
    int status =
        play(root, universes, uint32_t(seconds * FRAMES_PER_SECOND), uint32_t(showSeconds * FRAMES_PER_SECOND));
    fs::remove_all(root);
    return status;
}
