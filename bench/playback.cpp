// Whole-daemon playback: the real nrpd of the build, started from a scratch
// installation root in network and mount namespaces of its own, plays a zstd
// sequence of U universes (512 channels each, 40 frames a second) as E1.31
// unicast over a veth pair. At the far end, in a namespace of its own, packet
// sockets with memory-mapped rings, one per core, take the datagrams before
// any protocol above Ethernet sees them, so the receiver adds as little as
// possible to the daemon's figures. Prints the daemon's CPU per frame, frames
// delivered, packet loss, the spread from the first to the last packet of a
// frame (median and 99th percentile), its resident memory before and during play
// (how much of it is anonymous) and, from the same run and over the same
// veth, the same figures for a bare segmentation-offload loop sending the same
// datagrams at the same rate: the kernel's share of the cost. The bare loop
// runs three times: from one thread; split over as many threads as the
// daemon splits a list that long, which shows what sending from several
// cores costs the kernel; and split so, with each frame written whole by
// another thread beforehand, as a player's frames are, which shows what
// sending channels that are not already in the senders' caches costs it.
// Needs root.
// Usage: playback [universes] [seconds] [show seconds] [busy|ramp]
// (defaults 1000, 20, the seconds played and busy). A show longer than what
// is played has the larger blocks of a long show; only its first seconds are
// played. Busy data compresses some 30:1 with zstd, as lit pixel shows do; a
// ramp compresses thousands to one, as a nearly dark show does.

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
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ZstdBlocks.h"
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
// The datagrams go to another Ethernet address than the peer end's: the
// packet socket takes them all the same, and the peer's IP layer drops them as
// meant for another host before any routing or answering. A real receiver
// does that work on its own CPU; over a veth it would be done on, and
// charged to, the sender's.
constexpr const char* ADDRESSED_MAC = "02:00:00:00:00:03";
constexpr const char* SEQUENCE_NAME = "bench.fseq";
constexpr int E131_PORT = 5568;
constexpr size_t E131_HEADER = 126;
constexpr auto STARTUP_SETTLE = 3s;
// The bare loop runs this long (or as long as the daemon plays, when shorter).
constexpr int BARE_SECONDS = 10;
// The daemon sends a list longer than this from several threads, one part
// of about this many datagrams each, as many as there are cores and as it
// has sockets for a destination.
constexpr uint32_t DAEMON_SPREAD_DATAGRAMS = 2048;
constexpr uint32_t DAEMON_SOCKETS_PER_DESTINATION = 5;
constexpr int ZSTD_PASSES = 3;
// How often the daemon's memory is sampled while it plays.
constexpr auto MEMORY_SAMPLE = 1s;

enum class Data { busy, ramp };

// Who sends, in turn: the receiver tells their datagrams apart by this.
enum Phase { BARE_ONE_THREAD, BARE_SPLIT, BARE_FRESH, DAEMON };

// ---- the sequence ------------------------------------------------------------

// Busy universes: RGB pixels in two runs of colours that wander from run to
// run, with a few pixels in 150 off their run's colour. A universe takes
// one of POOL_SIZE such patterns, picked by a hash of frame and universe, so
// that zstd's window (512 KB at the writer's level) rarely holds a repeat:
// about 32:1, the ratio of lit pixel data.
class BusyPatterns {
public:
    static constexpr uint32_t POOL_SIZE = 65536;
    static constexpr uint32_t BYTES = CHANNELS - 4;

    BusyPatterns() : pool(size_t(POOL_SIZE) * BYTES) {
        uint64_t state = 0x9E3779B97F4A7C15ull;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return uint32_t(state >> 11);
        };
        constexpr uint32_t PIXELS = BYTES / 3;
        constexpr uint32_t RUN = (PIXELS + 1) / 2;
        for (uint32_t p = 0; p < POOL_SIZE; p++) {
            uint8_t* bytes = pattern(p);
            uint8_t colour[3] = { uint8_t(next()), uint8_t(next()), uint8_t(next()) };
            for (uint32_t pixel = 0; pixel < PIXELS; pixel++) {
                if (pixel % RUN == 0 && pixel > 0) {
                    for (uint8_t& c : colour)
                        c = uint8_t(c + next() % 61 - 30);
                }
                memcpy(bytes + pixel * 3, colour, 3);
                if (next() % 10000 < 65)
                    bytes[pixel * 3 + next() % 3] = uint8_t(next());
            }
            for (uint32_t i = PIXELS * 3; i < BYTES; i++)
                bytes[i] = bytes[i - 3];
        }
    }

    const uint8_t* forUniverse(uint32_t frame, uint32_t universe) const {
        uint32_t h = frame * 2654435761u ^ universe * 40503u;
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        return pool.data() + size_t(h % POOL_SIZE) * BYTES;
    }

private:
    uint8_t* pattern(uint32_t p) { return pool.data() + size_t(p) * BYTES; }
    std::vector<uint8_t> pool;
};

// Every universe of frame f starts with f + 1 (32 bits, little-endian), so the
// receiver tells frames apart and blank frames (0) from all of them; the rest
// is busy pixel data or a ramp that moves from frame to frame.
bool writeSequence(const std::string& path, uint32_t universes, uint32_t frames, Data data) {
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
    std::unique_ptr<BusyPatterns> busy;
    if (data == Data::busy)
        busy = std::make_unique<BusyPatterns>();
    std::vector<uint8_t> frame(file->seqChannelCount);
    for (uint32_t f = 0; f < frames && ok; f++) {
        uint32_t marker = f + 1;
        for (uint32_t u = 0; u < universes; u++) {
            uint8_t* universe = frame.data() + size_t(u) * CHANNELS;
            if (busy)
                memcpy(universe + sizeof(marker), busy->forUniverse(f, u), BusyPatterns::BYTES);
            else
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
    // the Phase it was sent in
    int phase = 0;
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

    // Sendings from now on are the next sender's; the frame markers count afresh.
    void startPhase(Phase next) {
        phase = next;
        highestMarker = 0;
    }

    // Stops taking packets; the sendings in the order they began, and the
    // packets the rings had no room for.
    std::vector<Sending> stop(uint64_t& ringDrops) {
        stopping = true;
        if (thread.joinable())
            thread.join();
        ringDrops = drops;
        return merged();
    }

private:
    static constexpr uint32_t RING_BLOCK_BYTES = 1 << 22;
    // Blocks of all rings together.
    static constexpr uint32_t RING_BLOCKS = 64;
    static constexpr uint32_t RING_FRAME_BYTES = 2048;
    static constexpr uint32_t MOST_RINGS = 8;
    // A frame's datagrams take far less than this (sequence numbers come
    // round every 256 frames, 6.4 s).
    static constexpr int64_t SENDING_NS = 1000000000;

    // One packet socket per core in a fanout group by CPU: the datagrams a
    // core sends are taken on that core into a ring of its own. Senders on
    // several cores would otherwise all contend for one socket's locks,
    // work the veth does on (and charges to) the sender.
    struct Ring {
        int fd = -1;
        uint8_t* blocks = nullptr;
        uint32_t blockCount = 0;
        uint32_t block = 0;
        // Its share of the sendings, in the order they arrived at it.
        std::vector<Sending> sendings;
    };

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
        bool ready = made && !stopping && openRings(name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = ready ? 1 : -1;
        }
        changed.notify_all();
        if (ready)
            receive();
        closeRings();
    }

    bool openRings(const std::string& name) {
        runShell("ip link set lo up && ip link set " + name + " up");
        cpu_set_t cores;
        CPU_ZERO(&cores);
        uint32_t count = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? uint32_t(CPU_COUNT(&cores)) : 1;
        count = std::clamp<uint32_t>(count, 1, MOST_RINGS);
        rings.resize(count);
        for (Ring& ring : rings) {
            ring.blockCount = std::max<uint32_t>(16, RING_BLOCKS / count);
            if (!openRing(name, ring))
                return false;
        }
        return true;
    }

    bool openRing(const std::string& name, Ring& ring) {
        ring.fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
        int version = TPACKET_V3;
        tpacket_req3 request{};
        request.tp_block_size = RING_BLOCK_BYTES;
        request.tp_block_nr = ring.blockCount;
        request.tp_frame_size = RING_FRAME_BYTES;
        request.tp_frame_nr = RING_BLOCK_BYTES / RING_FRAME_BYTES * ring.blockCount;
        request.tp_retire_blk_tov = 10;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = int(if_nametoindex(name.c_str()));
        if (ring.fd < 0 || setsockopt(ring.fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
            setsockopt(ring.fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0) {
            perror("packet ring");
            return false;
        }
        void* mapped =
            mmap(nullptr, size_t(RING_BLOCK_BYTES) * ring.blockCount, PROT_READ | PROT_WRITE, MAP_SHARED, ring.fd, 0);
        if (mapped == MAP_FAILED) {
            perror("packet ring");
            return false;
        }
        ring.blocks = static_cast<uint8_t*>(mapped);
        int fanout = int(getpid() & 0xFFFF) | PACKET_FANOUT_CPU << 16;
        if (bind(ring.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            (rings.size() > 1 && setsockopt(ring.fd, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof(fanout)) != 0)) {
            perror("packet ring");
            return false;
        }
        return true;
    }

    void closeRings() {
        for (Ring& ring : rings) {
            tpacket_stats_v3 stats{};
            socklen_t length = sizeof(stats);
            if (ring.fd >= 0 && getsockopt(ring.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
                drops += stats.tp_drops;
            if (ring.blocks)
                munmap(ring.blocks, size_t(RING_BLOCK_BYTES) * ring.blockCount);
            if (ring.fd >= 0)
                close(ring.fd);
            ring.blocks = nullptr;
            ring.fd = -1;
        }
    }

    // Takes the ring's filled blocks; false when it had none.
    bool drain(Ring& ring) {
        bool took = false;
        while (true) {
            auto* header = reinterpret_cast<tpacket_block_desc*>(ring.blocks + size_t(ring.block) * RING_BLOCK_BYTES);
            if (!(header->hdr.bh1.block_status & TP_STATUS_USER))
                return took;
            auto* packet = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(header) +
                                                          header->hdr.bh1.offset_to_first_pkt);
            for (uint32_t i = 0; i < header->hdr.bh1.num_pkts; i++) {
                take(ring, reinterpret_cast<const uint8_t*>(packet) + packet->tp_mac, packet->tp_snaplen,
                     int64_t(packet->tp_sec) * 1000000000 + packet->tp_nsec);
                packet = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(packet) + packet->tp_next_offset);
            }
            header->hdr.bh1.block_status = TP_STATUS_KERNEL;
            ring.block = (ring.block + 1) % ring.blockCount;
            took = true;
        }
    }

    void receive() {
        std::vector<pollfd> ready;
        for (const Ring& ring : rings)
            ready.push_back({ ring.fd, POLLIN | POLLERR, 0 });
        while (!stopping) {
            bool took = false;
            for (Ring& ring : rings)
                took = drain(ring) || took;
            if (!took)
                poll(ready.data(), ready.size(), 50);
        }
    }

    void take(Ring& ring, const uint8_t* frame, uint32_t length, int64_t ns) {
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
        std::vector<Sending>& sendings = ring.sendings;
        if (sendings.empty() || sendings.back().sequenceNumber != sequenceNumber || sendings.back().phase != phase) {
            sendings.emplace_back();
            sendings.back().phase = phase;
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

    // The rings' shares of each sending made one again.
    std::vector<Sending> merged() {
        std::vector<Sending> all;
        for (Ring& ring : rings)
            all.insert(all.end(), ring.sendings.begin(), ring.sendings.end());
        std::sort(all.begin(), all.end(),
                  [](const Sending& a, const Sending& b) { return a.firstNs < b.firstNs; });
        std::vector<Sending> sendings;
        for (const Sending& part : all) {
            auto same = std::find_if(sendings.rbegin(), sendings.rend(), [&](const Sending& sending) {
                return part.firstNs - sending.firstNs > SENDING_NS ||
                       (sending.phase == part.phase && sending.sequenceNumber == part.sequenceNumber);
            });
            if (same == sendings.rend() || part.firstNs - same->firstNs > SENDING_NS) {
                sendings.push_back(part);
                continue;
            }
            same->packets += part.packets;
            same->lastNs = std::max(same->lastNs, part.lastNs);
            same->lowestMarker = std::min(same->lowestMarker, part.lowestMarker);
            same->highestMarker = std::max(same->highestMarker, part.highestMarker);
        }
        return sendings;
    }

    std::mutex mutex;
    std::condition_variable changed;
    pid_t threadId = 0;
    std::string interface;
    bool opening = false;
    int opened = 0;
    std::atomic<bool> stopping{ false };
    std::atomic<int> phase{ 0 };
    std::atomic<uint32_t> highestMarker{ 0 };
    std::vector<Ring> rings;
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

// Fields of the process's smaps_rollup in MB: the resident total and its
// anonymous part.
struct Memory {
    double rssMB = 0;
    double anonymousMB = 0;
};

Memory memoryOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    Memory memory;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0)
            memory.rssMB = std::stod(line.substr(4)) / 1024.0;
        else if (line.rfind("Anonymous:", 0) == 0)
            memory.anonymousMB = std::stod(line.substr(10)) / 1024.0;
    }
    return memory;
}

// One segment at a time the veth cuts runs sent with segmentation offload
// before the peer, as a network card does; the packet socket then sees, and
// the daemon pays for, every datagram.
bool makeNetwork(pid_t peer) {
    return runShell("ip link set lo up && ip link add eth0 type veth peer name peer0 address " +
                    std::string(PEER_MAC) + " netns " + std::to_string(peer) + " && ip addr add " +
                    DAEMON_ADDRESS + "/24 dev eth0 && ip link set eth0 gso_max_segs 1 && ip link set eth0 up && " +
                    "ip neigh replace " + PEER_ADDRESS +
                    " lladdr " + ADDRESSED_MAC + " dev eth0 nud permanent");
}

struct Figures {
    uint32_t frames = 0;
    uint32_t universes = 0;
    double cpuSeconds = 0;
    double seconds = 0;

    double cpuPerFrame() const { return cpuSeconds / frames; }
};

struct MemoryFigures {
    Memory idle;
    // The sample with the most resident memory.
    Memory peak;
    double peakHwmMB = 0;
    // Resident memory sampled during play, in order.
    std::vector<double> samples;
};

// The frames of one sender: delivery, loss and the spread of each frame's packets.
void report(const char* name, const Figures& run, const std::vector<Sending>& all, int phase) {
    std::vector<Sending> sendings;
    for (const Sending& sending : all) {
        if (sending.phase == phase)
            sendings.push_back(sending);
    }
    std::set<uint32_t> seen;
    std::set<uint32_t> whole;
    uint64_t packets = 0;
    uint64_t expected = 0;
    size_t mixed = 0;
    std::vector<double> spreads;
    for (const Sending& sending : sendings) {
        // Blank frames (start-up, the end) are no frames of the show, and
        // those sent after the count ended are not counted.
        if (sending.highestMarker == 0 || sending.lowestMarker > run.frames)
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
    printf("%s, %u frames:\n", name, run.frames);
    printf("  CPU per frame             : %.3f ms (%.0f %% of a core over %.1f s)\n",
           run.cpuPerFrame() * 1e3, 100.0 * run.cpuSeconds / run.seconds, run.seconds);
    printf("  frames delivered whole    : %zu of %u (%zu seen in %zu sendings; %zu sendings mixed two frames)\n",
           whole.size(), run.frames, seen.size(), spreads.size(), mixed);
    printf("  packets lost              : %.3f %% of the sendings seen (%llu of %llu)\n",
           expected ? 100.0 * double(expected - packets) / double(expected) : 100.0,
           (unsigned long long)(expected - packets), (unsigned long long)expected);
    if (!spreads.empty())
        printf("  first to last packet      : median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
               percentile(spreads, 0.5), percentile(spreads, 0.99), percentile(spreads, 1.0));
}

void reportMemory(const MemoryFigures& memory) {
    printf("daemon memory:\n");
    printf("  RSS idle before playback  : %.1f MB (%.1f MB anonymous)\n", memory.idle.rssMB,
           memory.idle.anonymousMB);
    printf("  RSS peak sample in play   : %.1f MB (%.1f MB anonymous, %.0f %%); VmHWM %.1f MB\n", memory.peak.rssMB,
           memory.peak.anonymousMB, memory.peak.rssMB > 0 ? 100.0 * memory.peak.anonymousMB / memory.peak.rssMB : 0.0,
           memory.peakHwmMB);
    printf("  RSS growth during play    : %.1f MB\n", memory.peak.rssMB - memory.idle.rssMB);
    if (memory.samples.size() >= 4) {
        // Flat or rising: the second half's highest against the first half's.
        size_t half = memory.samples.size() / 2;
        double first = *std::max_element(memory.samples.begin(), memory.samples.begin() + half);
        double second = *std::max_element(memory.samples.begin() + half, memory.samples.end());
        printf("  RSS highest, first half   : %.1f MB, second half %.1f MB (%+.1f MB)\n", first, second,
               second - first);
        std::string trace;
        size_t step = std::max<size_t>(1, memory.samples.size() / 10);
        for (size_t i = 0; i < memory.samples.size(); i += step)
            trace += " " + std::to_string(int(memory.samples[i] + 0.5));
        printf("  RSS samples (MB)          :%s\n", trace.c_str());
    }
}

// What decompressing the frames costs before anything is sent: libzstd alone
// on the whole blocks that hold the first `frames` frames, best of a few passes.
double zstdSecondsPerFrame(const std::string& path, uint32_t frames) {
    std::vector<ZstdBlock> blocks = loadZstdBlocks(path, frames - 1);
    uint64_t decompressed = 0, checksum = 0;
    for (const ZstdBlock& block : blocks)
        decompressed += block.frames;
    ZstdBlockDecoder decoder;
    double best = 1e9;
    for (int pass = 0; pass < ZSTD_PASSES; pass++)
        best = std::min(best, decoder.decompress(blocks, checksum));
    return decompressed ? best / double(decompressed) : 0;
}

// The parts a list of `universes` datagrams leaves the daemon in.
uint32_t daemonParts(uint32_t universes) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    uint32_t count = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? uint32_t(CPU_COUNT(&cores)) : 1;
    count = std::min(count, DAEMON_SOCKETS_PER_DESTINATION);
    return std::clamp((universes + DAEMON_SPREAD_DATAGRAMS - 1) / DAEMON_SPREAD_DATAGRAMS, 1u, count);
}

// Where the datagrams' channels come from in a bare loop.
enum class Payload {
    // One buffer, sent every frame with only its frame markers changed: it
    // stays in the senders' caches.
    reused,
    // Each frame written whole by another thread a frame ahead, as a player
    // decodes and composes a frame on one core and sends it from others.
    fresh,
};

// The floor: the same datagrams at the same rate, sent by bare
// segmentation-offload loops without any of the daemon's work, in `parts`
// threads of a share of the universes each. CPU is the senders' own; a
// fresh payload's writer is not counted.
Figures playBare(uint32_t universes, uint32_t frames, uint32_t parts, Payload payload) {
    const size_t frameBytes = size_t(universes) * CHANNELS;
    std::vector<uint8_t> pattern(frameBytes);
    BusyPatterns busy;
    for (uint32_t u = 0; u < universes; u++)
        memcpy(pattern.data() + size_t(u) * CHANNELS + 4, busy.forUniverse(0, u), BusyPatterns::BYTES);
    // A fresh payload alternates between two buffers: one is sent while the
    // next frame is written into the other.
    std::vector<std::vector<uint8_t>> buffers(payload == Payload::fresh ? 2 : 1, pattern);
    auto writeMarkers = [&](uint8_t* data, uint32_t first, uint32_t count, uint32_t frame) {
        uint32_t marker = frame + 1;
        for (uint32_t u = first; u < first + count; u++)
            memcpy(data + size_t(u) * CHANNELS, &marker, sizeof(marker));
    };
    // Frames written, and per part the frames sent.
    std::atomic<uint32_t> written{ 0 };
    std::vector<std::atomic<uint32_t>> sentFrames(parts);

    Figures run;
    run.frames = frames;
    run.universes = universes;
    std::vector<double> cpu(parts);
    std::vector<int> failures(parts);
    auto started = Clock::now() + 10ms;
    auto sendShare = [&](uint32_t part) {
        uint32_t first = universes * part / parts;
        uint32_t count = universes * (part + 1) / parts - first;
        std::vector<std::unique_ptr<BareSender>> senders;
        for (std::vector<uint8_t>& buffer : buffers)
            senders.push_back(std::make_unique<BareSender>(DAEMON_ADDRESS, PEER_ADDRESS,
                                                           buffer.data() + size_t(first) * CHANNELS, int(count),
                                                           CHANNELS, true));
        double cpuBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (uint32_t f = 0; f < frames; f++) {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(int64_t(f) * STEP_MS));
            if (payload == Payload::fresh) {
                for (uint32_t now = written.load(); now <= f; now = written.load())
                    written.wait(now);
            } else {
                writeMarkers(buffers[0].data(), first, count, f);
            }
            BareSender& sender = *senders[f % senders.size()];
            for (uint32_t u = 0; u < count; u++)
                sender.header(int(u))[111] = uint8_t(f);
            sender.send();
            sentFrames[part] = f + 1;
            sentFrames[part].notify_all();
        }
        cpu[part] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;
        for (const std::unique_ptr<BareSender>& sender : senders)
            failures[part] += sender->failures;
    };
    auto writeFrames = [&] {
        for (uint32_t f = 0; f < frames; f++) {
            // Written once the frame before is out, as a player composes the
            // next frame while the last one is sent; its buffer held the one
            // before that.
            for (std::atomic<uint32_t>& sent : sentFrames) {
                for (uint32_t now = sent.load(); now < f; now = sent.load())
                    sent.wait(now);
            }
            uint8_t* data = buffers[f % buffers.size()].data();
            memcpy(data, pattern.data(), frameBytes);
            writeMarkers(data, 0, universes, f);
            written = f + 1;
            written.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t part = 0; part < parts; part++)
        threads.emplace_back(sendShare, part);
    if (payload == Payload::fresh)
        threads.emplace_back(writeFrames);
    for (std::thread& thread : threads)
        thread.join();
    for (uint32_t part = 0; part < parts; part++)
        run.cpuSeconds += cpu[part];
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The last frame's datagrams are all in before the next sender starts.
    std::this_thread::sleep_for(200ms);
    int failed = std::accumulate(failures.begin(), failures.end(), 0);
    if (failed)
        printf("bare loop: %d sendmmsg calls sent nothing\n", failed);
    return run;
}

int play(const fs::path& root, uint32_t universes, uint32_t frames, uint32_t showFrames, Data data) {
    fs::path media = root / "media";
    auto writing = Clock::now();
    if (!writeSequence((media / "sequences" / SEQUENCE_NAME).string(), universes, showFrames, data)) {
        fprintf(stderr, "cannot write the sequence\n");
        return 1;
    }
    double fileBytes = double(fs::file_size(media / "sequences" / SEQUENCE_NAME));
    printf("playback: %u E1.31 universes x %u channels (%u channels) at %d frames/s, %s data\n", universes,
           CHANNELS, universes * CHANNELS, FRAMES_PER_SECOND, data == Data::busy ? "busy" : "ramp");
    printf("sequence of %u frames, %.1f MB (%.0f:1), written in %.1f s\n", showFrames, fileBytes / 1e6,
           double(showFrames) * universes * CHANNELS / fileBytes,
           std::chrono::duration<double>(Clock::now() - writing).count());
    const uint32_t bareFrames = std::min<uint32_t>(frames, BARE_SECONDS * FRAMES_PER_SECOND);
    const double zstdPerFrame = zstdSecondsPerFrame((media / "sequences" / SEQUENCE_NAME).string(), bareFrames);
    printf("libzstd alone, whole blocks : %.3f ms per frame (the blocks of the first %u frames, best of %d passes)\n",
           zstdPerFrame * 1e3, bareFrames, ZSTD_PASSES);
    writeOutputs(media, universes);
    placeFile(buildProgram("nrpd"), (root / "src" / "nrpd").string());

    Receiver receiver;
    if (receiver.namespaceThread() < 0 || !makeNetwork(receiver.namespaceThread()) || !receiver.open("peer0")) {
        fprintf(stderr, "cannot make the veth pair and the packet socket\n");
        return 1;
    }
    const uint32_t parts = daemonParts(universes);
    Figures bare = playBare(universes, bareFrames, 1, Payload::reused);
    Figures bareSplit;
    if (parts > 1) {
        receiver.startPhase(BARE_SPLIT);
        bareSplit = playBare(universes, bareFrames, parts, Payload::reused);
    }
    receiver.startPhase(BARE_FRESH);
    Figures bareFresh = playBare(universes, bareFrames, parts, Payload::fresh);
    receiver.startPhase(DAEMON);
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
    MemoryFigures memory;
    memory.idle = memoryOf(daemon);
    double cpuBefore = processCpuSeconds(daemon);
    auto started = Clock::now();
    bool sent = sendCommand(daemon, std::string("StartSequence,") + SEQUENCE_NAME + ",0");
    auto deadline = started + std::chrono::milliseconds(int64_t(frames) * STEP_MS * 2) + 10s;
    auto nextSample = started + MEMORY_SAMPLE;
    while (sent && receiver.lastMarker() < frames && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        if (Clock::now() < nextSample)
            continue;
        nextSample += MEMORY_SAMPLE;
        Memory now = memoryOf(daemon);
        memory.samples.push_back(now.rssMB);
        if (now.rssMB > memory.peak.rssMB)
            memory.peak = now;
    }
    run.cpuSeconds = processCpuSeconds(daemon) - cpuBefore;
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    memory.peakHwmMB = statusMB(daemon, "VmHWM");
    // The last frame's datagrams are all in before the count ends.
    std::this_thread::sleep_for(200ms);
    uint64_t ringDrops = 0;
    std::vector<Sending> sendings = receiver.stop(ringDrops);
    stopDaemon(daemon);
    if (!sent) {
        fprintf(stderr, "cannot reach the daemon's command socket\n");
        return 1;
    }
    const std::string threads = std::to_string(parts) + (parts > 1 ? " threads" : " thread");
    report("bare offload loop, same datagrams", bare, sendings, BARE_ONE_THREAD);
    const std::string splitName = "bare offload loop, split as the daemon splits it (" + threads + ")";
    if (parts > 1)
        report(splitName.c_str(), bareSplit, sendings, BARE_SPLIT);
    const std::string freshName = "bare offload loop as the daemon splits it, each frame written by another thread (" +
                                  threads + ")";
    report(freshName.c_str(), bareFresh, sendings, BARE_FRESH);
    report("nrpd", run, sendings, DAEMON);
    reportMemory(memory);
    const double barePerFrame = bare.cpuPerFrame();
    const double nrpdPerFrame = run.cpuPerFrame();
    printf("nrpd CPU per frame / bare offload loop: %.2fx; packet socket ring drops %llu\n",
           nrpdPerFrame / barePerFrame, (unsigned long long)ringDrops);
    if (parts > 1) {
        const double splitPerFrame = bareSplit.cpuPerFrame();
        printf("nrpd CPU per frame / bare offload loop in %s: %.2fx (the split alone costs %.2fx)\n", threads.c_str(),
               nrpdPerFrame / splitPerFrame, splitPerFrame / barePerFrame);
    }
    const double freshPerFrame = bareFresh.cpuPerFrame();
    printf("nrpd CPU per frame / bare offload loop of frames written by another thread: %.2fx (%.2fx the bare loop)\n",
           nrpdPerFrame / freshPerFrame, freshPerFrame / barePerFrame);
    printf("floor, bare loop + libzstd alone: %.3f ms per frame, %.2fx the bare loop\n",
           (barePerFrame + zstdPerFrame) * 1e3, (barePerFrame + zstdPerFrame) / barePerFrame);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Data data = Data::busy;
    std::vector<int> numbers;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word == "busy" || word == "ramp")
            data = word == "busy" ? Data::busy : Data::ramp;
        else
            numbers.push_back(atoi(argv[i]));
    }
    uint32_t universes = uint32_t(numbers.size() > 0 ? std::clamp(numbers[0], 1, 16384) : 1000);
    int seconds = numbers.size() > 1 ? std::max(1, numbers[1]) : 20;
    int showSeconds = numbers.size() > 2 ? std::max(seconds, numbers[2]) : seconds;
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
        play(root, universes, uint32_t(seconds * FRAMES_PER_SECOND), uint32_t(showSeconds * FRAMES_PER_SECOND), data);
    fs::remove_all(root);
    return status;
}
