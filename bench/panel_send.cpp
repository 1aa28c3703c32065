// CPU cost per picture of a 256 x 128 LED-panel wall (16 panels of 64 x 32,
// four outputs of four chained panels) prepared and sent by the panel card
// outputs, next to bare packet-socket loops sending as many frames of the
// same sizes: one send per packet for the Linsn card, one sendmmsg per picture
// for the ColorLight card. The frames leave through eth1, a veth whose peer
// end drops them, in a network namespace of the benchmark's own; allocations
// made while the outputs send are counted. Needs root.
// Usage: panel_send [pictures per round, default 2000]

#include <sys/socket.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <json/json.h>

#include "BenchSupport.h"
#include "channeloutput/ColorLight-5a-75.h"
#include "channeloutput/Linsn-RV9.h"
#include "channeloutput/PanelCardSocket.h"
#include "common.h"
#include "log.h"

namespace {

std::atomic<long> allocations{ 0 };

} // namespace

void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    free(block);
}

void operator delete(void* block, size_t) noexcept {
    free(block);
}

namespace {

constexpr int PANEL_WIDTH = 64;
constexpr int PANEL_HEIGHT = 32;
constexpr int OUTPUTS = 4;
constexpr int CHAIN = 4;
constexpr int WIDTH = PANEL_WIDTH * CHAIN;
constexpr int HEIGHT = PANEL_HEIGHT * OUTPUTS;
constexpr int CHANNELS = WIDTH * HEIGHT * 3;
constexpr const char* INTERFACE = "eth1";
constexpr int ROUNDS = 5;

// eth1, cabled to sink0, which is up and takes no frame anywhere.
bool makeNetwork() {
    return unshare(CLONE_NEWNET) == 0 &&
           runShell("sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
                    "ip link set lo up && ip link add eth1 type veth peer name sink0 && "
                    "ip link set sink0 up && ip link set eth1 up");
}

Json::Value wallConfig(const char* subType) {
    Json::Value config;
    config["type"] = "LEDPanelMatrix";
    config["subType"] = subType;
    config["enabled"] = 1;
    config["startChannel"] = 1;
    config["channelCount"] = CHANNELS;
    config["cfgVersion"] = 2;
    config["panelWidth"] = PANEL_WIDTH;
    config["panelHeight"] = PANEL_HEIGHT;
    config["interface"] = INTERFACE;
    for (int o = 0; o < OUTPUTS; ++o) {
        for (int c = 0; c < CHAIN; ++c) {
            Json::Value panel;
            panel["outputNumber"] = o;
            panel["panelNumber"] = c;
            panel["xOffset"] = c * PANEL_WIDTH;
            panel["yOffset"] = o * PANEL_HEIGHT;
            panel["orientation"] = "N";
            panel["colorOrder"] = "RGB";
            config["panels"].append(panel);
        }
    }
    return config;
}

// The Linsn card's picture: `count` frames of 1486 bytes, sent one at a time.
class BareLinsn {
public:
    explicit BareLinsn(int count) : frames(count) {
        opened = socket.Open(INTERFACE, MacAddress{}, "interface");
        for (int i = 0; i < count; ++i) {
            auto& frame = frames[i];
            frame.fill(0);
            frame[5] = 0xFE;
            frame[12] = 0xAA;
            frame[13] = 0x55;
            frame[14] = static_cast<uint8_t>(i);
            frame[15] = static_cast<uint8_t>(i >> 8);
        }
    }

    void send() {
        for (auto& frame : frames) {
            if (socket.Send(frame.data(), frame.size()) < 0)
                failures++;
        }
    }

    bool opened = false;
    int failures = 0;

private:
    PanelCardSocket socket;
    std::vector<std::array<uint8_t, LinsnRV9Output::PACKET_SIZE>> frames;
};

// The ColorLight card's picture: the two fixed frames, then one frame per
// display row (each row fits one slice here), all offered to one sendmmsg
// call and the rest to more while the socket takes them.
class BareColorLight {
public:
    BareColorLight() {
        opened = socket.Open(INTERFACE, MacAddress{ 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 }, "interface") &&
                 socket.Bind();
        frames.push_back(Frame(112, 0));
        frames.push_back(Frame(77, 0));
        frames[0][12] = frames[0][13] = 0x01;
        frames[1][12] = 0x0A;
        frames[1][13] = 0xFF;
        for (int row = 0; row < HEIGHT; ++row) {
            Frame frame(ColorLight5a75Output::ROW_HEADER_SIZE + 3 * WIDTH, 0);
            frame[12] = 0x55;
            frame[14] = static_cast<uint8_t>(row);
            frame[18] = static_cast<uint8_t>(WIDTH);
            frame[17] = static_cast<uint8_t>(WIDTH >> 8);
            frames.push_back(std::move(frame));
        }
        parts.resize(frames.size());
        messages.resize(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            parts[i] = { frames[i].data(), frames[i].size() };
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }

    void send() {
        for (size_t sent = 0; sent < messages.size();) {
            int result = sendmmsg(socket.fd(), messages.data() + sent,
                                  static_cast<unsigned int>(messages.size() - sent), MSG_DONTWAIT);
            if (result <= 0) {
                failures++;
                return;
            }
            sent += static_cast<size_t>(result);
        }
    }

    size_t count() const { return frames.size(); }

    bool opened = false;
    int failures = 0;

private:
    PanelCardSocket socket;
    using Frame = std::vector<uint8_t>;
    std::vector<Frame> frames;
    std::vector<iovec> parts;
    std::vector<mmsghdr> messages;
};

struct Figures {
    double cpuPerPicture = 0;
    long allocations = 0;
};

// Each sender's median CPU over ROUNDS rounds of `pictures` pictures, and the
// allocations of all its rounds. The senders take turns round by round, so
// that a change in the machine's load weighs on all of them alike.
std::vector<Figures> measure(int pictures, const std::vector<std::function<void()>>& senders) {
    std::vector<std::vector<double>> cpu(senders.size(), std::vector<double>(ROUNDS));
    std::vector<Figures> figures(senders.size());
    for (int round = 0; round < ROUNDS; ++round) {
        for (size_t s = 0; s < senders.size(); ++s) {
            long allocationsBefore = allocations.load();
            double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            for (int i = 0; i < pictures; ++i)
                senders[s]();
            double end = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            figures[s].allocations += allocations.load() - allocationsBefore;
            cpu[s][round] = (end - start) / pictures;
        }
    }
    for (size_t s = 0; s < senders.size(); ++s) {
        std::sort(cpu[s].begin(), cpu[s].end());
        figures[s].cpuPerPicture = cpu[s][ROUNDS / 2];
    }
    return figures;
}

// One card: the output against its bare loop, and its PrepData alone.
struct Card {
    const char* name;
    int framesPerPicture;
    std::function<void()> bare;
    std::function<void()> output;
    std::function<void()> prepare;
};

void report(const Card& card, const Figures& bare, const Figures& output, const Figures& prepare) {
    double ratio = output.cpuPerPicture / bare.cpuPerPicture;
    printf("\n%s, %d frames a picture:\n", card.name, card.framesPerPicture);
    printf("  %-34s %9.1f us\n", "bare loop", bare.cpuPerPicture * 1e6);
    printf("  %-34s %9.1f us %6.2fx (target <= 1.50x): %s\n", "PrepData + SendData", output.cpuPerPicture * 1e6,
           ratio, ratio <= 1.5 ? "met" : "NOT met");
    printf("  %-34s %9.1f us\n", "  of which PrepData", prepare.cpuPerPicture * 1e6);
    printf("  %-34s %9ld\n", "allocations while sending", output.allocations + prepare.allocations);
}

} // namespace

int main(int argc, char** argv) {
    long pictures = argc > 1 ? atol(argv[1]) : 2000;
    if (pictures < 1)
        pictures = 2000;
    if (geteuid() != 0 || !makeNetwork()) {
        fprintf(stderr, "panel_send needs root to make its network namespace\n");
        return 1;
    }
    SetLogLevel("warn");
    std::vector<unsigned char> channels(NRPD_MAX_CHANNELS + 8, 0);
    // The outputs' work does not depend on the values: one picture does.
    for (int i = 0; i < CHANNELS; ++i)
        channels[i] = static_cast<unsigned char>(i * 7);

    LinsnRV9Output linsn(0, CHANNELS);
    linsn.setPause([](std::chrono::milliseconds) {});
    if (!linsn.Init(wallConfig("LinsnRV9"))) {
        fprintf(stderr, "panel_send: the Linsn output did not start\n");
        return 1;
    }
    ColorLight5a75Output colorLight(0, CHANNELS);
    if (!colorLight.Init(wallConfig("ColorLight5a75"))) {
        fprintf(stderr, "panel_send: the ColorLight output did not start\n");
        return 1;
    }
    BareLinsn bareLinsn(linsn.framePackets());
    BareColorLight bareColorLight;
    if (!bareColorLight.opened || !bareLinsn.opened) {
        fprintf(stderr, "panel_send: no packet socket on %s\n", INTERFACE);
        return 1;
    }

    std::vector<Card> cards;
    cards.push_back({ "ColorLight 5A-75", static_cast<int>(bareColorLight.count()), [&] { bareColorLight.send(); },
                      [&] {
                          colorLight.PrepData(channels.data());
                          colorLight.SendData(channels.data());
                      },
                      [&] { colorLight.PrepData(channels.data()); } });
    cards.push_back({ "Linsn RV9", linsn.framePackets(),
                      [&] { bareLinsn.send(); },
                      [&] {
                          linsn.PrepData(channels.data());
                          linsn.SendData(channels.data());
                      },
                      [&] { linsn.PrepData(channels.data()); } });

    std::vector<std::function<void()>> senders;
    for (const Card& card : cards) {
        senders.push_back(card.bare);
        senders.push_back(card.output);
        senders.push_back(card.prepare);
    }
    std::vector<Figures> figures = measure(static_cast<int>(pictures), senders);
    printf("panel_send: a %d x %d wall of %d x %d panels, %d outputs of %d; median of %d rounds of %ld pictures;\n"
           "CPU of the whole process per picture, its ratio to the bare loop\n",
           WIDTH, HEIGHT, PANEL_WIDTH, PANEL_HEIGHT, OUTPUTS, CHAIN, ROUNDS, pictures);
    for (size_t c = 0; c < cards.size(); ++c)
        report(cards[c], figures[3 * c], figures[3 * c + 1], figures[3 * c + 2]);
    if (bareColorLight.failures || bareLinsn.failures)
        printf("\nbare loops: %d ColorLight sendmmsg calls and %d Linsn sends failed\n", bareColorLight.failures,
               bareLinsn.failures);
    colorLight.Close();
    linsn.Close();
    return 0;
}
