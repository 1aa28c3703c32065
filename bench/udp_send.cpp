// CPU cost per frame of preparing and sending 2,000 E1.31 universes of 510
// channels (1,020,000 channels) through the UDP output, next to a bare loop
// that sends the same prepared datagrams with one sendmmsg per 1,024. The
// receiver discards: a veth peer without an address, reached through a fixed
// neighbour entry, inside a private network namespace. Needs root.
// Usage: udp_send [frames per round]

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "BenchSupport.h"
#include "channeloutput/E131.h"
#include "channeloutput/UDPOutput.h"
#include "common.h"
#include "log.h"

namespace {

constexpr int UNIVERSES = 2000;
constexpr int CHANNELS_PER_UNIVERSE = 510;
constexpr const char* LOCAL = "10.99.0.1";
constexpr const char* RECEIVER = "10.99.0.2";
constexpr int ROUNDS = 5;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string macOf(const char* interface) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    std::string text;
    if (ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        const unsigned char* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        char buffer[18];
        snprintf(buffer, sizeof(buffer), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
        text = buffer;
    }
    close(fd);
    return text;
}

// eth0 with an address; its peer takes frames for RECEIVER and drops them.
bool makeNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    if (!runShell("ip link set lo up && ip link add eth0 type veth peer name sink0 && "
             "ip addr add " + std::string(LOCAL) + "/24 dev eth0 && ip link set eth0 up && ip link set sink0 up"))
        return false;
    std::string mac = macOf("sink0");
    return !mac.empty() &&
           runShell("ip neigh replace " + std::string(RECEIVER) + " lladdr " + mac + " dev eth0 nud permanent");
}

struct Figures {
    double cpuPerFrame = 0;
    double wallPerFrame = 0;
};

// The median of ROUNDS rounds of `frames` frames.
Figures measure(int frames, const std::function<void(int)>& frame) {
    std::vector<double> cpu;
    std::vector<double> wall;
    for (int round = 0; round < ROUNDS; ++round) {
        double cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        double wallStart = wallSeconds();
        for (int i = 0; i < frames; ++i)
            frame(i);
        cpu.push_back((cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / frames);
        wall.push_back((wallSeconds() - wallStart) / frames);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return { cpu[ROUNDS / 2], wall[ROUNDS / 2] };
}

std::string outputConfig(int threaded) {
    return R"({"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "interface": "eth0",
               "threaded": )" +
           std::to_string(threaded) + R"(, "universes": [{"type": 1, "id": 1, "universeCount": )" +
           std::to_string(UNIVERSES) + R"(, "startChannel": 1, "channelCount": )" +
           std::to_string(CHANNELS_PER_UNIVERSE) + R"(, "address": ")" + RECEIVER + R"(", "monitor": 0}]})";
}

// The same datagrams as the output's, prepared once by hand.
class BareSender {
public:
    explicit BareSender(unsigned char* channels) : headers(UNIVERSES), iovecs(2 * UNIVERSES), messages(UNIVERSES) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, LOCAL, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        destination.sin_family = AF_INET;
        destination.sin_port = htons(E131_PORT);
        inet_pton(AF_INET, RECEIVER, &destination.sin_addr);
        for (int i = 0; i < UNIVERSES; ++i) {
            iovecs[2 * i] = { headers[i].data(), E131_HEADER_LENGTH };
            iovecs[2 * i + 1] = { channels + i * CHANNELS_PER_UNIVERSE, CHANNELS_PER_UNIVERSE };
            messages[i].msg_hdr.msg_name = &destination;
            messages[i].msg_hdr.msg_namelen = sizeof(destination);
            messages[i].msg_hdr.msg_iov = &iovecs[2 * i];
            messages[i].msg_hdr.msg_iovlen = 2;
        }
    }
    ~BareSender() { close(fd); }

    void send() {
        for (size_t from = 0; from < messages.size();) {
            unsigned int count = static_cast<unsigned int>(std::min<size_t>(1024, messages.size() - from));
            int sent = sendmmsg(fd, messages.data() + from, count, MSG_DONTWAIT);
            if (sent <= 0) {
                failures++;
                break;
            }
            from += sent;
        }
    }
    int failures = 0;

private:
    int fd = -1;
    sockaddr_in destination{};
    std::vector<std::array<uint8_t, E131_HEADER_LENGTH>> headers;
    std::vector<iovec> iovecs;
    std::vector<mmsghdr> messages;
};

} // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 400;
    if (frames < 1)
        frames = 400;
    if (geteuid() != 0 || !makeNetwork()) {
        fprintf(stderr, "udp_send needs root to make its network namespace\n");
        return 1;
    }
    SetLogLevel("warn");
    std::vector<unsigned char> channels(NRPD_MAX_CHANNELS + 8, 0);
    auto changeFrame = [&](int frame) {
        // A frame of new data: one byte per universe changes.
        for (int i = 0; i < UNIVERSES; ++i)
            channels[i * CHANNELS_PER_UNIVERSE] = static_cast<unsigned char>(frame + i);
    };

    BareSender bare(channels.data());
    Figures bareFigures = measure(frames, [&](int frame) {
        changeFrame(frame);
        bare.send();
    });

    Figures outputFigures[2];
    for (int threaded : { 0, 1 }) {
        UDPOutput output(0, 1);
        output.Init(LoadJsonFromString(outputConfig(threaded)));
        outputFigures[threaded] = measure(frames, [&](int frame) {
            changeFrame(frame);
            output.PrepData(channels.data());
            output.SendData(channels.data());
        });
        output.Close();
    }

    printf("udp_send: %d universes x %d channels, median of %d rounds of %d frames\n", UNIVERSES,
           CHANNELS_PER_UNIVERSE, ROUNDS, frames);
    printf("%-34s %12s %12s %14s\n", "", "CPU/frame", "wall/frame", "frames/s/core");
    auto line = [](const char* name, const Figures& figures) {
        printf("%-34s %9.0f us %9.0f us %14.0f\n", name, figures.cpuPerFrame * 1e6, figures.wallPerFrame * 1e6,
               1 / figures.cpuPerFrame);
    };
    line("bare sendmmsg loop (1,024/call)", bareFigures);
    line("UDPOutput, not threaded", outputFigures[0]);
    line("UDPOutput, threaded (all threads)", outputFigures[1]);
    double ratio = outputFigures[0].cpuPerFrame / bareFigures.cpuPerFrame;
    double fps = 1 / outputFigures[0].cpuPerFrame;
    printf("not threaded / bare: %.2fx (target <= 1.30x): %s\n", ratio, ratio <= 1.3 ? "met" : "NOT met");
    printf("frames per second on one core: %.0f (target >= 40): %s\n", fps, fps >= 40 ? "met" : "NOT met");
    if (bare.failures)
        printf("bare loop: %d sendmmsg calls failed\n", bare.failures);
    return 0;
}
