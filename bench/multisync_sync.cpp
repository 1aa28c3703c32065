// How closely a remote player follows its master over MultiSync. Two real
// nrpd daemons of the build, each from a scratch installation root in network
// and mount namespaces of its own, are joined by a bridge in this program's
// namespace. The master ("master" mode) plays a 40 frames-a-second sequence
// whose first channels carry the frame number and reports its position to
// the remote ("remote" mode); both send their frames as E1.31 to this
// namespace, where one socket takes them, so one clock times both. For every
// frame of the remote: its number minus the number of the master's frame
// that arrived nearest in time. Runs: clean, 5 % of MultiSync datagrams lost,
// and each delayed by 20 +/- 10 ms. Where the kernel has netem the impairment
// sits on the bridge port towards the remote; elsewhere a relay here takes
// the master's datagrams (its "MultiSyncRemotes" names this namespace) and
// drops, delays and forwards them to the remote. The floor: the master's own
// frame times against an ideal 25 ms grid. Needs root.
// Usage: multisync_sync [seconds of show per run]   (default 300)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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

constexpr int STEP_MS = 25;
constexpr int FRAMES_PER_SECOND = 1000 / STEP_MS;
constexpr uint32_t CHANNELS = 16;
constexpr const char* SEQUENCE_NAME = "bench.fseq";
constexpr int E131_PORT = 5568;
constexpr size_t E131_UNIVERSE = 113;
constexpr size_t E131_DATA = 126;
constexpr int MULTISYNC_PORT = 32320;
constexpr const char* MASTER_ADDRESS = "10.98.0.1";
constexpr const char* REMOTE_ADDRESS = "10.98.0.2";
constexpr const char* WATCHER_ADDRESS = "10.98.0.3";
constexpr uint16_t MASTER_UNIVERSE = 1;
constexpr uint16_t REMOTE_UNIVERSE = 2;
// The remote's port on the bridge: what leaves it goes to the remote only.
constexpr const char* REMOTE_PORT = "remote0";
constexpr const char* READY_LINE = "Starting main processing loop";

struct Impairment {
    const char* name;
    double loss;   // fraction of MultiSync datagrams dropped
    int delayMs;   // each datagram held for delayMs +/- jitterMs
    int jitterMs;
};

constexpr Impairment RUNS[] = {
    { "clean", 0, 0, 0 },
    { "5 % loss", 0.05, 0, 0 },
    { "20 +/- 10 ms delay", 0, 20, 10 },
};

// ---- the sequence ------------------------------------------------------------

// Frame f carries f + 1 (32 bits, little-endian) in its first channels, so
// blank frames (0) are told from all frames of the show.
bool writeSequence(const std::string& path, uint32_t frames) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(path, 2, FSEQFile::zstd);
    if (!file)
        return false;
    file->seqChannelCount = CHANNELS;
    file->seqNumFrames = frames;
    file->seqStepTime = STEP_MS;
    bool ok = file->writeHeader();
    std::vector<uint8_t> frame(CHANNELS);
    for (uint32_t f = 0; f < frames && ok; f++) {
        uint32_t marker = f + 1;
        memcpy(frame.data(), &marker, sizeof(marker));
        ok = file->addFrame(f, frame.data());
    }
    return file->finalize() && ok;
}

// ---- namespaces --------------------------------------------------------------

// A network namespace held open by a child that waits in it until killed.
class NetworkNamespace {
public:
    NetworkNamespace() {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        holder = fork();
        if (holder == 0) {
            char made = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!write(ready[1], &made, 1);
            while (true)
                pause();
        }
        close(ready[1]);
        char made = 0;
        if (holder < 0 || read(ready[0], &made, 1) != 1 || !made)
            stop();
        close(ready[0]);
    }
    ~NetworkNamespace() { stop(); }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool made() const { return holder > 0; }
    std::string path() const { return "/proc/" + std::to_string(holder) + "/ns/net"; }

    // Plugs the namespace into br0 here through `port`; its end is eth0 with `address`.
    bool join(const std::string& port, const std::string& address) {
        this->port = port;
        return runShell("ip link add " + port + " type veth peer name eth0 netns " + std::to_string(holder) +
                        " && ip link set " + port + " master br0 && ip link set " + port + " up") &&
               runShell("nsenter --net=" + path() + " sh -c 'ip link set lo up && ip addr add " + address +
                        "/24 dev eth0 && ip link set eth0 up'");
    }

private:
    // The namespace goes once the daemon in it has ended too, which the kernel
    // finishes later: the port goes now, so the next run can have its name.
    void stop() {
        if (!port.empty())
            runShell("ip link del " + port);
        port.clear();
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        holder = -1;
    }

    pid_t holder = -1;
    std::string port;
};

// ---- what arrives here ---------------------------------------------------------

sockaddr_in socketAddress(const char* text, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

struct Capture {
    int64_t ns;      // arrival, kernel time stamp
    uint32_t frame;  // frame number of the show
};

// Takes the E1.31 of both daemons with kernel time stamps, on a thread.
class Receiver {
public:
    Receiver() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        int buffer = 1 << 22;
        sockaddr_in address = socketAddress(WATCHER_ADDRESS, E131_PORT);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            perror("E1.31 receiver");
            return;
        }
        thread = std::thread([this] { receive(); });
    }
    ~Receiver() { stop(); }

    bool opened() const { return thread.joinable(); }
    // The master's furthest frame so far, plus one; 0 before its first.
    uint32_t masterReach() const { return masterHighest; }

    void stop() {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    // Valid once stopped: the show frames of each, in the order they arrived.
    std::vector<Capture> master;
    std::vector<Capture> remote;

private:
    void receive() {
        uint8_t packet[1500];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        while (!stopping) {
            pollfd ready{ fd, POLLIN, 0 };
            if (poll(&ready, 1, 50) <= 0)
                continue;
            iovec data{ packet, sizeof(packet) };
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            ssize_t length = recvmsg(fd, &message, 0);
            cmsghdr* stamp = CMSG_FIRSTHDR(&message);
            if (length < ssize_t(E131_DATA + 4) || !stamp || stamp->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec at;
            memcpy(&at, CMSG_DATA(stamp), sizeof(at));
            uint32_t marker;
            memcpy(&marker, packet + E131_DATA, sizeof(marker));
            // Blank frames (before the show, after it) belong to no frame of it.
            if (marker == 0)
                continue;
            Capture capture{ int64_t(at.tv_sec) * 1000000000 + at.tv_nsec, marker - 1 };
            uint16_t universe = uint16_t(packet[E131_UNIVERSE] << 8 | packet[E131_UNIVERSE + 1]);
            if (universe == MASTER_UNIVERSE) {
                master.push_back(capture);
                masterHighest = std::max(masterHighest.load(), marker);
            } else if (universe == REMOTE_UNIVERSE) {
                remote.push_back(capture);
            }
        }
    }

    int fd = -1;
    std::atomic<bool> stopping{ false };
    std::atomic<uint32_t> masterHighest{ 0 };
    std::thread thread;
};

// Takes the master's MultiSync datagrams addressed here and forwards them to
// the remote, dropping and holding them as `impairment` says. Held datagrams
// may overtake each other, as on a network with jitter.
class Relay {
public:
    explicit Relay(const Impairment& impairment) : impairment(impairment) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = socketAddress(WATCHER_ADDRESS, MULTISYNC_PORT);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            perror("MultiSync relay");
            return;
        }
        thread = std::thread([this] { relay(); });
    }
    ~Relay() {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }

    bool opened() const { return thread.joinable(); }
    uint64_t taken() const { return takenCount; }
    uint64_t dropped() const { return droppedCount; }

private:
    void relay() {
        sockaddr_in master = socketAddress(MASTER_ADDRESS, 0);
        sockaddr_in remote = socketAddress(REMOTE_ADDRESS, MULTISYNC_PORT);
        std::mt19937 random(1);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::uniform_real_distribution<double> delayMs(impairment.delayMs - impairment.jitterMs,
                                                       impairment.delayMs + impairment.jitterMs);
        std::multimap<Clock::time_point, std::vector<uint8_t>> held;
        uint8_t datagram[1500];
        while (!stopping) {
            int waitMs = 50;
            if (!held.empty()) {
                auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(held.begin()->first - Clock::now());
                waitMs = int(std::clamp<int64_t>(untilDue.count(), 0, 50));
            }
            pollfd ready{ fd, POLLIN, 0 };
            if (poll(&ready, 1, waitMs) > 0) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof(from);
                ssize_t length = recvfrom(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from),
                                          &fromLength);
                if (length > 0 && from.sin_addr.s_addr == master.sin_addr.s_addr) {
                    takenCount++;
                    if (chance(random) < impairment.loss) {
                        droppedCount++;
                    } else {
                        auto due = Clock::now() + std::chrono::microseconds(int64_t(delayMs(random) * 1000));
                        held.emplace(due, std::vector<uint8_t>(datagram, datagram + length));
                    }
                }
            }
            for (auto now = Clock::now(); !held.empty() && held.begin()->first <= now; held.erase(held.begin()))
                sendto(fd, held.begin()->second.data(), held.begin()->second.size(), 0,
                       reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
        }
    }

    Impairment impairment;
    int fd = -1;
    std::atomic<bool> stopping{ false };
    std::atomic<uint64_t> takenCount{ 0 };
    std::atomic<uint64_t> droppedCount{ 0 };
    std::thread thread;
};

// ---- the daemons -------------------------------------------------------------

// A scratch installation root holding the sequence, one E1.31 universe to
// this namespace and `settings`; its path, empty on failure.
std::string makeInstallation(const std::string& name, const std::string& sequence, uint16_t universe,
                             const std::string& settings) {
    std::string root = makeScratchRoot(name, { "config", "logs", "tmp", "scripts", "sequences", "music", "videos",
                                               "playlists", "plugins", "effects", "upload" });
    if (root.empty())
        return root;
    fs::path media = fs::path(root) / "media";
    placeFile(sequence, (media / "sequences" / SEQUENCE_NAME).string());
    placeFile(buildProgram("nrpd"), root + "/src/nrpd");
    std::ofstream(media / "config" / "co-universes.json")
        << R"({"channelOutputs": [{"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1,
            "interface": "eth0", "universes": [{"active": 1, "type": 1, "id": )"
        << universe << R"(, "startChannel": 1, "channelCount": )" << CHANNELS << R"(, "address": ")"
        << WATCHER_ADDRESS << R"(", "monitor": 0}]}]})";
    std::ofstream(media / "settings") << settings;
    return root;
}

struct Daemon {
    std::string root;
    pid_t pid = -1;

    ~Daemon() {
        if (pid > 0)
            stopDaemon(pid);
        if (!root.empty())
            fs::remove_all(root);
    }

    bool start(const NetworkNamespace& ns) {
        pid = startDaemon(root, ns.path());
        if (pid > 0 && waitForLog(root + "/media/logs/nrpd.log", READY_LINE, pid))
            return true;
        fprintf(stderr, "nrpd did not start; see %s/daemon.out\n", root.c_str());
        return false;
    }
};

// ---- figures -----------------------------------------------------------------

struct Figures {
    // Remote minus master in frames, from lock-on on; from the master's first
    // frame on when the remote never locked on.
    std::vector<double> differences;
    double lockOnSeconds = -1;    // from the master's first frame; -1: never
    std::vector<double> floorMs;  // |master's frame time - ideal grid|
};

// Remote minus the master's frame that arrived nearest in time, for every
// remote frame while the master played.
Figures compare(const std::vector<Capture>& master, const std::vector<Capture>& remote) {
    Figures figures;
    if (master.empty())
        return figures;
    auto nearest = master.begin();
    for (const Capture& capture : remote) {
        if (capture.ns < master.front().ns || capture.ns > master.back().ns)
            continue;
        while (nearest + 1 != master.end() &&
               std::llabs((nearest + 1)->ns - capture.ns) <= std::llabs(nearest->ns - capture.ns))
            ++nearest;
        double difference = double(capture.frame) - double(nearest->frame);
        if (figures.lockOnSeconds < 0 && std::fabs(difference) <= 1) {
            figures.lockOnSeconds = double(capture.ns - master.front().ns) / 1e9;
            figures.differences.clear();
        }
        figures.differences.push_back(difference);
    }
    // The grid through the first frame, moved by the median deviation so that
    // a late first frame does not count against every other.
    std::vector<double> deviations;
    for (const Capture& capture : master)
        deviations.push_back(double(capture.ns - master.front().ns) / 1e6 -
                             double(capture.frame - master.front().frame) * STEP_MS);
    double middle = percentile(deviations, 0.5);
    for (double deviation : deviations)
        figures.floorMs.push_back(std::fabs(deviation - middle));
    return figures;
}

void report(const Impairment& impairment, const Figures& figures) {
    printf("%s:\n", impairment.name);
    if (figures.differences.empty()) {
        printf("  the remote played nothing while the master played\n");
        return;
    }
    std::vector<double> size;
    for (double difference : figures.differences)
        size.push_back(std::fabs(difference));
    bool met = figures.lockOnSeconds >= 0 && percentile(size, 0.5) <= 1 && percentile(size, 0.99) <= 2;
    printf("  |remote - master|   : median %.0f, p99 %.0f, max %.0f frames over %zu remote frames (%s)\n",
           percentile(size, 0.5), percentile(size, 0.99), percentile(size, 1.0), size.size(),
           met ? "target met" : "TARGET MISSED");
    printf("  remote - master     : median %+.0f, 1st percentile %+.0f, 99th %+.0f frames\n",
           percentile(figures.differences, 0.5), percentile(figures.differences, 0.01),
           percentile(figures.differences, 0.99));
    if (figures.lockOnSeconds >= 0)
        printf("  lock-on             : %.2f s after the master's first frame; figures from then on\n",
               figures.lockOnSeconds);
    else
        printf("  lock-on             : never within one frame; figures from the master's first frame on\n");
    const std::vector<double>& f = figures.floorMs;
    printf("  floor (master grid) : median %.2f ms, p99 %.2f ms, max %.2f ms (%.2f frames)\n", percentile(f, 0.5),
           percentile(f, 0.99), percentile(f, 1.0), percentile(f, 1.0) / STEP_MS);
}

// The netem settings of `impairment`, empty for none.
std::string netemOptions(const Impairment& impairment) {
    char options[64] = "";
    if (impairment.loss > 0)
        snprintf(options, sizeof(options), " loss %g%%", impairment.loss * 100);
    else if (impairment.delayMs > 0)
        snprintf(options, sizeof(options), " delay %dms %dms", impairment.delayMs, impairment.jitterMs);
    return options;
}

int runOnce(const Impairment& impairment, bool netem, const std::string& sequence, uint32_t frames) {
    // Without netem the master reports here, to the relay.
    std::string remotes = netem ? REMOTE_ADDRESS : WATCHER_ADDRESS;
    // The daemons end before their namespaces go.
    NetworkNamespace masterNs;
    NetworkNamespace remoteNs;
    Daemon master{ makeInstallation("multisync_master", sequence, MASTER_UNIVERSE,
                                    "nrpMode = \"master\"\nMultiSyncRemotes = \"" + remotes + "\"\n") };
    Daemon remote{ makeInstallation("multisync_remote", sequence, REMOTE_UNIVERSE, "nrpMode = \"remote\"\n") };
    if (master.root.empty() || remote.root.empty() || !masterNs.made() || !remoteNs.made() ||
        !masterNs.join("master0", MASTER_ADDRESS) || !remoteNs.join(REMOTE_PORT, REMOTE_ADDRESS)) {
        fprintf(stderr, "cannot make the installations and namespaces\n");
        return 1;
    }
    std::string options = netemOptions(impairment);
    if (netem && !options.empty() &&
        !runShell("tc qdisc add dev " + std::string(REMOTE_PORT) + " root netem" + options)) {
        fprintf(stderr, "cannot set netem%s\n", options.c_str());
        return 1;
    }
    Receiver receiver;
    std::unique_ptr<Relay> relay = netem ? nullptr : std::make_unique<Relay>(impairment);
    if (!receiver.opened() || (relay && !relay->opened()) || !remote.start(remoteNs) || !master.start(masterNs))
        return 1;
    if (!sendCommand(master.pid, std::string("StartSequence,") + SEQUENCE_NAME + ",0")) {
        fprintf(stderr, "cannot reach the master's command socket\n");
        return 1;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(frames) * STEP_MS * 2) + 30s;
    while (receiver.masterReach() < frames && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    receiver.stop();
    Figures figures = compare(receiver.master, receiver.remote);
    report(impairment, figures);
    printf("  master frames seen  : %zu of %u\n", receiver.master.size(), frames);
    if (relay)
        printf("  relay               : %llu MultiSync datagrams taken, %llu dropped\n",
               (unsigned long long)relay->taken(), (unsigned long long)relay->dropped());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::clamp(atoi(argv[1]), 5, 3600) : 300;
    uint32_t frames = uint32_t(seconds * FRAMES_PER_SECOND);
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "multisync_sync needs root to make its network namespaces\n");
        return 1;
    }
    for (NRPLoggerInstance* logger : { &LOG_SEQUENCE, &LOG_GENERAL })
        logger->level = LOG_LEVEL_WARN;
    if (!runShell("ip link set lo up && ip link add br0 type bridge && ip addr add " + std::string(WATCHER_ADDRESS) +
                  "/24 dev br0 && ip link set br0 up")) {
        fprintf(stderr, "cannot make the bridge\n");
        return 1;
    }
    // Whether this kernel has netem, before any run needs it.
    bool netem = runShell("tc qdisc add dev br0 root netem delay 1ms 2>/dev/null && tc qdisc del dev br0 root");
    std::string sequence = "/var/tmp/nrp_multisync_sync." + std::to_string(getpid()) + ".fseq";
    if (!writeSequence(sequence, frames)) {
        fprintf(stderr, "cannot write the sequence\n");
        return 1;
    }
    printf("multisync_sync: %d s of a %d frames/s show per run; impairment %s\n", seconds, FRAMES_PER_SECOND,
           netem ? "by netem on the remote's bridge port" : "by a relay here (this kernel has no netem)");
    int status = 0;
    for (const Impairment& impairment : RUNS)
        status |= runOnce(impairment, netem, sequence, frames);
    fs::remove(sequence);
    return status;
}
