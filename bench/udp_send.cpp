// CPU cost per frame of preparing and sending E1.31 universes of 510
// channels through the UDP output, at 512 to 16,384 universes (the whole
// channel buffer), next to two bare loops over the same prepared datagrams:
// one sendmmsg per 1,024 datagrams, and one segmentation-offload send per 64
// equal datagrams (UDP_SEGMENT, sendmmsg of up to 1,024 such sends). The
// receiver reads every datagram in a network namespace of its own, cabled
// by a veth pair to the sender's; CPU is the sender's alone. Needs root.
// Usage: udp_send [datagrams per round, default 200000]

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <netinet/udp.h>
#include <sched.h>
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
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "BenchSupport.h"
#include "channeloutput/E131.h"
#include "channeloutput/UDPOutput.h"
#include "common.h"
#include "log.h"

namespace {

constexpr int UNIVERSE_COUNTS[] = { 512, 2000, 8000, 16384 };
constexpr int CHANNELS_PER_UNIVERSE = 510;
constexpr size_t SEGMENTS_PER_SEND = 64;
constexpr const char* LOCAL = "10.99.0.1";
constexpr const char* RECEIVER = "10.99.0.2";
constexpr int ROUNDS = 5;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The receiver, in a network namespace of its own behind sink0: it reads and
// drops every datagram, so that the kernel cuts up offloaded runs and
// delivers each datagram as it would to a controller. Runs until `stop`
// closes; writes one byte to `ready` once it listens.
[[noreturn]] void runReceiver(int stop, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char go = 0;
    if (unshare(CLONE_NEWNET) != 0 || write(ready, &go, 1) != 1 || read(stop, &go, 1) != 1)
        _exit(1);
    if (!runShell("ip link set lo up && ip addr add " + std::string(RECEIVER) +
                  "/24 dev sink0 && ip link set sink0 up"))
        _exit(1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 64 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(E131_PORT);
    inet_pton(AF_INET, RECEIVER, &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || write(ready, &go, 1) != 1)
        _exit(1);
    static std::array<std::array<char, 1024>, 256> buffers;
    std::array<iovec, 256> parts;
    std::array<mmsghdr, 256> messages{};
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i] = { buffers[i].data(), buffers[i].size() };
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd waits[2] = { { fd, POLLIN, 0 }, { stop, POLLIN, 0 } };
    while (poll(waits, 2, -1) > 0 && !(waits[1].revents & (POLLIN | POLLHUP))) {
        while (recvmmsg(fd, messages.data(), messages.size(), MSG_DONTWAIT, nullptr) > 0) {
        }
    }
    _exit(0);
}

// eth0 with an address, cabled to the receiver's namespace.
bool makeNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    if (!runShell("ip link set lo up && ip link add eth0 type veth peer name sink0 && "
                  "ip addr add " + std::string(LOCAL) + "/24 dev eth0 && ip link set eth0 up"))
        return false;
    int stop[2];
    int ready[2];
    if (pipe(stop) != 0 || pipe(ready) != 0)
        return false;
    pid_t receiver = fork();
    if (receiver == 0)
        runReceiver(stop[0], ready[1]);
    close(ready[1]);
    char go = 0;
    bool moved = read(ready[0], &go, 1) == 1 &&
                 runShell("ip link set sink0 netns " + std::to_string(receiver)) && write(stop[1], &go, 1) == 1 &&
                 read(ready[0], &go, 1) == 1;
    // stop[1] stays open until this process ends, which ends the receiver.
    close(ready[0]);
    return moved;
}

struct Figures {
    double cpuPerFrame = 0;
    double wallPerFrame = 0;
};

// Each sender's median over ROUNDS rounds of `frames` frames. The senders
// take turns round by round, so that a change in the machine's load weighs
// on all of them alike.
std::vector<Figures> measure(int frames, const std::vector<std::function<void(int)>>& senders) {
    std::vector<std::vector<double>> cpu(senders.size());
    std::vector<std::vector<double>> wall(senders.size());
    for (int round = 0; round < ROUNDS; ++round) {
        for (size_t s = 0; s < senders.size(); ++s) {
            double cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            double wallStart = wallSeconds();
            for (int i = 0; i < frames; ++i)
                senders[s](i);
            cpu[s].push_back((cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / frames);
            wall[s].push_back((wallSeconds() - wallStart) / frames);
        }
    }
    std::vector<Figures> figures;
    for (size_t s = 0; s < senders.size(); ++s) {
        std::sort(cpu[s].begin(), cpu[s].end());
        std::sort(wall[s].begin(), wall[s].end());
        figures.push_back({ cpu[s][ROUNDS / 2], wall[s][ROUNDS / 2] });
    }
    return figures;
}

std::string outputConfig(int universes, int threaded) {
    return R"({"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1, "interface": "eth0",
               "threaded": )" +
           std::to_string(threaded) + R"(, "universes": [{"type": 1, "id": 1, "universeCount": )" +
           std::to_string(universes) + R"(, "startChannel": 1, "channelCount": )" +
           std::to_string(CHANNELS_PER_UNIVERSE) + R"(, "address": ")" + RECEIVER + R"(", "monitor": 0}]})";
}

void line(const char* name, const Figures& figures, const Figures& base) {
    printf("  %-38s %9.0f us %9.0f us %8.2fx\n", name, figures.cpuPerFrame * 1e6, figures.wallPerFrame * 1e6,
           figures.cpuPerFrame / base.cpuPerFrame);
}

} // namespace

int main(int argc, char** argv) {
    long perRound = argc > 1 ? atol(argv[1]) : 200000;
    if (perRound < 1)
        perRound = 200000;
    if (geteuid() != 0 || !makeNetwork()) {
        fprintf(stderr, "udp_send needs root to make its network namespace\n");
        return 1;
    }
    SetLogLevel("warn");
    std::vector<unsigned char> channels(NRPD_MAX_CHANNELS + 8, 0);

    printf("udp_send: E1.31 universes of %d channels, median of %d rounds of about %ld datagrams;\n"
           "CPU of all threads per frame, and its ratio to the bare offload loop\n",
           CHANNELS_PER_UNIVERSE, ROUNDS, perRound);
    for (int universes : UNIVERSE_COUNTS) {
        int frames = static_cast<int>(std::max<long>(10, perRound / universes));
        auto changeFrame = [&](int frame) {
            // A frame of new data: one byte per universe changes.
            for (int i = 0; i < universes; ++i)
                channels[i * CHANNELS_PER_UNIVERSE] = static_cast<unsigned char>(frame + i);
        };
        BareSender bareSenders[] = { { LOCAL, RECEIVER, channels.data(), universes, CHANNELS_PER_UNIVERSE, false },
                                     { LOCAL, RECEIVER, channels.data(), universes, CHANNELS_PER_UNIVERSE, true,
                                       SEGMENTS_PER_SEND } };
        // Not threaded, with and without offload; threaded with offload.
        struct Form {
            const char* name;
            int threaded;
            bool offload;
        };
        const Form forms[] = { { "UDPOutput, sendmmsg, not threaded", 0, false },
                               { "UDPOutput, offload, not threaded", 0, true },
                               { "UDPOutput, offload, threaded", 1, true } };
        std::vector<std::unique_ptr<UDPOutput>> outputs;
        std::vector<std::function<void(int)>> senders;
        for (BareSender& sender : bareSenders) {
            senders.push_back([&](int frame) {
                changeFrame(frame);
                sender.send();
            });
        }
        for (const Form& form : forms) {
            outputs.push_back(std::make_unique<UDPOutput>(0, 1));
            UDPOutput* udp = outputs.back().get();
            udp->Init(LoadJsonFromString(outputConfig(universes, form.threaded)));
            udp->setSegmentationOffload(form.offload);
            senders.push_back([&, udp](int frame) {
                changeFrame(frame);
                udp->PrepData(channels.data());
                udp->SendData(channels.data());
            });
        }
        std::vector<Figures> figures = measure(frames, senders);
        for (auto& output : outputs)
            output->Close();
        const Figures* bare = figures.data();
        const Figures* output = figures.data() + 2;
        int failures = bareSenders[0].failures + bareSenders[1].failures;
        printf("\n%d universes (%d channels), %d frames a round:\n", universes, universes * CHANNELS_PER_UNIVERSE,
               frames);
        printf("  %-38s %12s %12s %9s\n", "", "CPU/frame", "wall/frame", "/offload");
        line("bare sendmmsg loop (1,024/call)", bare[0], bare[1]);
        line("bare offload loop (64/send)", bare[1], bare[1]);
        for (int f = 0; f < 3; ++f)
            line(forms[f].name, output[f], bare[1]);
        if (failures)
            printf("  bare loops: %d sendmmsg calls failed\n", failures);
        if (universes == 2000) {
            for (int f : { 1, 2 }) {
                double ratio = output[f].cpuPerFrame / bare[1].cpuPerFrame;
                printf("  %s / bare offload: %.2fx (target <= 1.20x): %s\n", forms[f].name, ratio,
                       ratio <= 1.2 ? "met" : "NOT met");
            }
        }
    }
    return 0;
}
