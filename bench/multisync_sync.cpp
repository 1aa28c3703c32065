// A remote player draining bursts of sequence position reports from its
// MultiSync socket while it follows a running 40 frames-a-second sequence:
// the time to drain and act on a burst of 1, 12 and 48 reports, and the
// reports acted on, against a bare batched receive of the same bursts. Runs in
// a network namespace of its own (needs root), from a scratch installation
// root whose media directory holds the sequence.
// Usage: multisync_sync [bursts] (default 2000 of each size)

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "BenchSupport.h"
#include "MultiSync.h"
#include "MultiSyncPacket.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "fseq/FSEQFile.h"
#include "log.h"
#include "settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int STEP_MS = 25;
constexpr uint32_t FRAMES = 40 * 600;
constexpr uint32_t CHANNELS = 512;
constexpr const char* ROOT_MARKER = "NRP_MULTISYNC_SYNC_ROOT";
constexpr const char* SEQUENCE_NAME = "bench.fseq";

bool writeSequence(const std::string& path) {
    std::unique_ptr<FSEQFile> file = FSEQFile::createFSEQFile(path, 2, FSEQFile::zstd, 1);
    if (!file)
        return false;
    file->seqChannelCount = CHANNELS;
    file->seqNumFrames = FRAMES;
    file->seqStepTime = STEP_MS;
    bool ok = file->writeHeader();
    std::vector<uint8_t> frame(CHANNELS);
    for (uint32_t f = 0; f < FRAMES && ok; f++) {
        std::fill(frame.begin(), frame.end(), uint8_t(f));
        ok = file->addFrame(f, frame.data());
    }
    return file->finalize() && ok;
}

// Sends `count` position reports, the newest last, to the MultiSync port on loopback.
void sendBurst(int sock, uint32_t firstFrame, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MULTISYNC_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MultiSyncBuffer buffer;
    for (int i = 0; i < count; i++) {
        uint32_t frame = firstFrame + uint32_t(i);
        size_t size = BuildSyncPacket(buffer, SYNC_PKT_SYNC, SYNC_FILE_SEQ, frame, frame * STEP_MS / 1000.0f,
                                      SEQUENCE_NAME);
        sendto(sock, buffer.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
}

// The floor: draining the same bursts with the bare batched receive alone.
int bareDrain(int sock) {
    static uint8_t data[12][MULTISYNC_MAX_DATAGRAM + 1];
    iovec parts[12];
    mmsghdr messages[12] = {};
    for (int i = 0; i < 12; i++) {
        parts[i] = { data[i], MULTISYNC_MAX_DATAGRAM };
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int total = 0;
    int count;
    while ((count = recvmmsg(sock, messages, 12, MSG_DONTWAIT, nullptr)) > 0)
        total += count;
    return total;
}

int pktSyncSeqSync(MultiSync& receiver) {
    Json::Value stats = receiver.GetSyncStats();
    return stats["systems"].empty() ? 0 : stats["systems"][0]["pktSyncSeqSync"].asInt();
}

void measure(MultiSync& receiver, int sender, int bareSock, int burst, int bursts) {
    std::vector<double> followed;
    std::vector<double> bare;
    int actedBefore = pktSyncSeqSync(receiver);
    uint32_t frame = 400;
    for (int i = 0; i < bursts; i++) {
        frame = (frame + uint32_t(burst)) % (FRAMES - 1000) + 400;
        sendBurst(sender, frame, burst);
        auto start = Clock::now();
        receiver.ProcessControlPacket(false);
        followed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    int acted = pktSyncSeqSync(receiver) - actedBefore;

    // The same bursts to a plain socket of its own.
    sockaddr_in bareAddress{};
    socklen_t length = sizeof(bareAddress);
    getsockname(bareSock, reinterpret_cast<sockaddr*>(&bareAddress), &length);
    MultiSyncBuffer buffer;
    size_t size = BuildSyncPacket(buffer, SYNC_PKT_SYNC, SYNC_FILE_SEQ, 100, 2.5f, SEQUENCE_NAME);
    for (int i = 0; i < bursts; i++) {
        for (int j = 0; j < burst; j++)
            sendto(sender, buffer.data(), size, 0, reinterpret_cast<sockaddr*>(&bareAddress), length);
        auto start = Clock::now();
        bareDrain(bareSock);
        bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    printf("  burst of %2d: drain and follow median %7.1f us, 99th percentile %7.1f us; bare receive median "
           "%6.1f us; acted on %d of %d reports\n",
           burst, percentile(followed, 0.5), percentile(followed, 0.99), percentile(bare, 0.5), acted,
           burst * bursts);
}

int run(int bursts) {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || !runShell("ip link set lo up")) {
        fprintf(stderr, "needs root for a network namespace of its own\n");
        return 1;
    }
    if (!writeSequence(getNRPMediaDir(std::string("/sequences/") + SEQUENCE_NAME))) {
        fprintf(stderr, "cannot write the sequence\n");
        return 1;
    }
    settings.mode = REMOTE_MODE;
    sequence = new Sequence();
    auto receiver = std::make_unique<MultiSync>();
    if (!receiver->Init()) {
        fprintf(stderr, "MultiSync did not start\n");
        return 1;
    }
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    int bareSock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(bareSock, reinterpret_cast<sockaddr*>(&any), sizeof(any));

    // The first report opens and starts the sequence; the bursts then only steer it.
    sendBurst(sender, 0, 1);
    receiver->ProcessControlPacket(false);
    printf("following %s (%u frames of %d ms), %d bursts of each size\n", SEQUENCE_NAME, FRAMES, STEP_MS, bursts);
    for (int burst : { 1, 12, 48 })
        measure(*receiver, sender, bareSock, burst, bursts);

    close(sender);
    close(bareSock);
    receiver.reset();
    sequence->CloseSequenceFile();
    StopChannelOutputThread();
    delete sequence;
    sequence = nullptr;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv(ROOT_MARKER))
        return runFromScratchRoot(argv, ROOT_MARKER, { "sequences", "config" });
    for (NRPLoggerInstance* logger : { &LOG_CHANNELOUT, &LOG_SEQUENCE, &LOG_GENERAL, &LOG_SYNC })
        logger->level = LOG_LEVEL_WARN;
    return run(argc > 1 ? std::max(1, atoi(argv[1])) : 2000);
}
