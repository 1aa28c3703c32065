#pragma once
// The UDP output: the one channel output that carries the channel buffer to
// network lighting controllers. Each destination (an E1.31 universe range, a
// generic UDP datagram, ...) appends its datagrams to per-key message lists
// every frame; the output sends each list with batched sendmmsg calls (runs
// of equal datagrams as single segmentation-offload sends, long lists from
// several workers at once), checks that its receivers answer, and follows the
// output interface's address.
//
// Other plug-in libraries derive their destinations from UDPOutputData and
// hand them to UDPOutput::INSTANCE: keep these layouts stable.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "log.h"

namespace Json {
class Value;
}

// Destination keys that are not an IPv4 address.
constexpr uint32_t UDP_KEY_E131_MULTICAST = 1;
constexpr uint32_t UDP_KEY_ARTNET = 6454;
// Keys from here up are always sent from the thread that calls SendData.
constexpr uint32_t UDP_KEY_MAIN_THREAD = 0xFFFFFFFE;
constexpr uint32_t UDP_KEY_BROADCAST = 0xFFFFFFFF;

// The sockets one destination key sends from, used round-robin.
struct SendSocketInfo {
    // -1 marks a slot whose socket is made when a send moves on to it.
    std::vector<int> sockets;
    // Consecutive frames whose list was not delivered in full and in time.
    uint32_t errCount = 0;
    int currentSocket = -1;
    // False for a socket handed in from outside (the bridge's Art-Net
    // socket): the output uses it but never closes it.
    bool ownsSockets = true;
    // No socket could be made for this key: its datagrams are dropped until
    // the network is set up again.
    bool disabled = false;
    // Whether the key's sockets take runs of equal datagrams as one send with
    // UDP segmentation offload: GSO_UNKNOWN until the first send asks the
    // socket. Its sockets share one interface and path, so a refusal by one
    // (a segment above the path MTU, an old kernel) holds for all of them.
    enum { GSO_UNKNOWN, GSO_USABLE, GSO_REFUSED };
    std::atomic<int> gso{ GSO_UNKNOWN };
};

// This frame's datagrams per destination key, and the sockets of each key.
class UDPOutputMessages {
public:
    UDPOutputMessages() = default;
    ~UDPOutputMessages();
    UDPOutputMessages(const UDPOutputMessages&) = delete;
    UDPOutputMessages& operator=(const UDPOutputMessages&) = delete;

    // The key's list, created empty on first use.
    std::vector<mmsghdr>& GetMessages(uint32_t key);
    // The key's first socket, or -1.
    int GetSocket(uint32_t key);
    // Makes the key send through exactly this socket, which stays its
    // owner's: the output never closes it. Sockets the key had are closed.
    void ForceSocket(uint32_t key, int socket);
    // Empties every list, keeping the keys and the lists' storage.
    void clearMessages();
    // Closes every socket the output owns and forgets all keys' sockets.
    void clearSockets();

    std::map<uint32_t, std::vector<mmsghdr>> messages;
    std::map<uint32_t, SendSocketInfo> sockets;
};

// One destination of the UDP output: a block of channels and where and how
// it is sent.
// Protocol headers carry their numbers most significant byte first.
inline void put16(uint8_t* at, unsigned int value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

inline void put32(uint8_t* at, uint32_t value) {
    put16(at, value >> 16);
    put16(at + 2, value & 0xFFFF);
}

class UDPOutputData {
public:
    // Reads the keys every destination has.
    explicit UDPOutputData(const Json::Value& config);
    virtual ~UDPOutputData();

    UDPOutputData(const UDPOutputData&) = delete;
    UDPOutputData& operator=(const UDPOutputData&) = delete;

    // True when the reachability checks apply to this destination.
    virtual bool IsPingable() = 0;
    virtual bool Monitor() const { return monitor; }
    // Appends this frame's datagrams; payloads point into `channelData`.
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) = 0;
    // Called after every destination's PrepareData.
    virtual void PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs);
    virtual void DumpConfig() = 0;
    // 0-based, inclusive.
    virtual void GetRequiredChannelRange(int& first, int& last);
    virtual void StartingOutput();
    virtual void StoppingOutput();
    virtual std::string GetOutputTypeString() const;

    // The output calls this once the datagrams of this destination's last
    // preparation went out; see BeginFrame.
    void FrameSent();

    // Configuration values of any JSON type, never throwing: numbers, booleans
    // and numeric texts as numbers; anything else gives the fallback.
    static int ConfigInt(const Json::Value& config, const char* key, int fallback);
    static std::string ConfigText(const Json::Value& config, const char* key);
    static bool HasConfig(const Json::Value& config, const char* key);
    // "universeCount", at least 1.
    static int ConfigUniverseCount(const Json::Value& config);

    std::string description;
    bool active = true;
    int startChannel = 0; // 1-based
    int channelCount = 0;
    int type = 0;
    std::string ipAddress;
    // Reachable: written by reachability passes, read by the output thread.
    std::atomic<bool> valid{ true };
    bool monitor = true;
    // Only touched by a reachability pass.
    int failCount = 0;
    bool deDuplicate = false;
    int skippedFrames = 0;
    // The channel data as last sent, with deDuplicate only.
    std::vector<uint8_t> lastData;

protected:
    // Starts a frame's preparation. A frame that was prepared and never sent
    // (composed again before sending, or no network) is replaced by this one,
    // which then returns true: the replaced frame's sequence numbers were
    // never seen, so they are taken again (see KeepCounter), and
    // de-duplication goes on comparing with what was really sent.
    bool BeginFrame();
    // A counter a frame advances: put back to where it stood before the
    // replaced frame, or else noted as it stands now.
    template <typename T>
    static void KeepCounter(bool replacing, T& counter, T& before) {
        if (replacing)
            counter = before;
        else
            before = counter;
    }
    // De-duplication: whether the `count` channels from channelData + offset
    // + index must go out, compared with lastData from `index` on.
    bool NeedToOutputFrame(const unsigned char* channelData, int offset, int index, int count);
    // Keeps `size` bytes of this frame, which become the data last sent once
    // it went out (with deDuplicate only).
    void SaveFrame(const unsigned char* data, int size);
    // Ends a de-duplicated frame of `size` channels: counts it when a packet
    // was skipped (over frames, not in a row: NeedToOutputFrame resets the
    // count when it forces a packet out) and keeps what went out.
    void FinishFrame(const unsigned char* data, int size, bool skipped, bool appended);
    // A datagram to `address` gathered from `iovCount` parts from `iov` on,
    // `length` bytes in all.
    static mmsghdr MakeMessage(sockaddr_in* address, iovec* iov, size_t iovCount, size_t length);
    static sockaddr_in MakeAddress(in_addr_t address, uint16_t port);
    // The range of `universes` blocks of channelCount channels from
    // startChannel on, capped to what an int holds; 0-based, inclusive.
    void GetUniversesChannelRange(int universes, int& first, int& last) const;
    // A dotted IPv4 address, or the first IPv4 address of a host name, in
    // network order; `success` false (with an error line) when the text is
    // neither.
    static in_addr_t toInetAddr(const std::string& text, bool& success);
    // Resolves `ipAddress`; when that fails, clears `active` with the warning
    // users see. The address in network order (0 on failure).
    in_addr_t ResolveAddress();
    // Clears `active`, with a warning, unless `channels` channels from
    // `startChannel` on lie inside the channel buffer.
    bool CheckChannelRange(int64_t channels);
    // Clears `active` with a warning line and a warning users see.
    void Disable(const std::string& why);

private:
    // Prepared and not sent yet.
    bool framePending = false;
    // skippedFrames before the frame being prepared.
    int skippedBefore = 0;
    // What SaveFrame kept of the frame being prepared, if anything.
    std::vector<uint8_t> preparedData;
    bool preparedSaved = false;
};

class UDPOutput : public ChannelOutput {
public:
    UDPOutput(unsigned int startChannel, unsigned int channelCount);
    ~UDPOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void StartingOutput() override;
    void StoppingOutput() override;
    void DumpConfig() override;

    // Adds a destination made elsewhere (a generic UDP output); the output
    // owns it from now on.
    void addOutput(UDPOutputData* output);

    // One reachability pass over the monitored destinations; with
    // `onlyFailed` only over those that failed before.
    void PingControllers(bool onlyFailed);
    bool InitNetwork();
    void CloseNetwork();
    // A datagram socket bound to the output interface; -1 on failure.
    int createSocket(int port = 0, bool broadcast = false);
    SendSocketInfo* findOrCreateSocket(uint32_t key, int count = 5);
    // Sends the list; the number of datagrams sent.
    int SendMessages(uint32_t key, SendSocketInfo* socketInfo, std::vector<mmsghdr>& msgs);
    // Off: every datagram goes out through plain sendmmsg, as on a kernel
    // without segmentation offload (for comparisons and measurements).
    void setSegmentationOffload(bool on) { segmentationOffload = on; }
    // Called before each part of a list is sent, by whichever thread sends
    // it; tests hold sends back with it, as a loaded machine would.
    void setSendGate(std::function<void()> gate) { sendGate = std::move(gate); }

    const std::string& outputInterface() const { return interface; }
    bool isThreaded() const { return threaded; }

    // The one UDP output, while it exists.
    static UDPOutput* INSTANCE;

private:
    struct SendPlan;
    // One part of a key's list, sent by one worker from its own socket.
    struct WorkItem {
        uint32_t key;
        SendSocketInfo* socketInfo;
        SendPlan* plan;
        size_t part;
    };

    void BackgroundOutputWork();
    void BackgroundThreadPing();
    // Waits until workers have finished every list handed to them, so that
    // lists and sockets can change; outputLock is held.
    void waitForWorkers();
    // The frame prepared last goes out now: its destinations keep the
    // sequence numbers it took.
    void markFrameSent();
    // The plan for sending `msgs` in `parts` parts, made anew only when the
    // list differs from the one it was made for.
    SendPlan& planFor(uint32_t key, const std::vector<mmsghdr>& msgs, size_t parts);
    // Parts for a key's list: long lists are spread over the key's sockets,
    // as many as there are cores to send them at once.
    size_t partsFor(uint32_t key, const SendSocketInfo& info, size_t datagrams) const;
    // Whether runs may go out with segmentation offload, asking the key's
    // socket the first time.
    bool offloadUsable(SendSocketInfo& info);
    // Sends one part of a plan; the datagrams sent.
    int sendPart(const WorkItem& item, int& slot, bool mayCreate);
    // Sends list[from, end) plainly, from `socket` on, moving to the key's
    // next socket when one is full; list[begin, from) went out already. The
    // datagrams of [begin, end) sent.
    int sendPlain(uint32_t key, SendSocketInfo& info, int socket, std::vector<mmsghdr>& list, size_t begin,
                  size_t from, size_t end, int& slot, bool mayCreate);
    // Sends one part, and once the last part of its key is done the key's
    // held-back datagrams, counting the list as delivered or not.
    void runWorkItem(const WorkItem& item);
    // Sends a key's list from the calling thread, with its accounting.
    void sendNow(uint32_t key, std::vector<mmsghdr>& msgs);
    void accountDelivery(uint32_t key, SendSocketInfo* socketInfo, int sent, int total, int64_t elapsedMs,
                         int error);
    // After three bad frames in a row a key asks for a reachability pass now.
    void checkErrorCount(SendSocketInfo* socketInfo);
    void wakePingThread();
    void stopPingThread();
    void onNetworkEvent(int event, int flag, const std::string& interfaceName);
    void chooseInterface(std::vector<std::string>& localAddresses);
    // Without a configured interface: moves the output to the interface it
    // would choose now, when that differs and has an address; true when it
    // moved (its sockets are closed, the network is to be set up again).
    bool followNewAddress();
    // The output interface got an address: its receivers are checked and
    // its sockets made.
    void interfaceUp();
    bool canSendTo(const UDPOutputData& output) const;

    sockaddr_in localAddress{};
    std::string interface;
    // Named in the configuration: the output never moves to another.
    bool interfaceConfigured = false;

    std::mutex outputLock;
    UDPOutputMessages messages;
    // The interface has an address and the sockets are set up; guarded by outputLock.
    bool networkReady = false;
    bool enabled = false;
    std::vector<std::unique_ptr<UDPOutputData>> outputs;
    // The destinations of the frame prepared last; guarded by outputLock.
    std::vector<UDPOutputData*> preparedOutputs;
    // That frame has not been sent yet.
    bool frameUnsent = false;
    int networkCallbackId = -1;

    // Held for a whole reachability pass: passes from the ping thread and the
    // main loop never overlap, and the destination list does not change under
    // one. Taken before outputLock where both are needed.
    std::mutex pingPassLock;
    void* curlMulti = nullptr;
    // Set by Close: a running pass stops early instead of holding up shutdown.
    std::atomic<bool> closing{ false };

    bool runPingThread = true;
    bool pingRequested = false;
    std::thread pingThread;
    std::mutex pingLock;
    std::condition_variable pingCondition;

    std::mutex workLock;
    std::condition_variable workCondition;
    std::condition_variable workDoneCondition;
    std::deque<WorkItem> workQueue;
    // Lists handed to workers and not yet sent, over frames.
    int pendingWork = 0;
    // This frame's work, kept for its storage.
    std::vector<WorkItem> frameItems;
    bool runWorkers = true;
    std::vector<std::thread> workers;

    bool threaded = true;
    // Parts of a list beyond the cores the daemon runs on (as Init found
    // them) cannot leave in parallel: their senders would take turns on the
    // same cores, contending for the locks and cache lines of the kernel's
    // send path, which costs more than the parts save.
    size_t sendCores = 1;
    bool segmentationOffload = true;
    // Per key; only the thread that calls PrepData and SendData adds to it.
    std::map<uint32_t, std::unique_ptr<SendPlan>> plans;
    std::function<void()> sendGate;
    // Slow but complete sends come every frame while the machine is loaded.
    LogRateLimit slowSendLog;

    // The channels this frame's datagrams carry, copied out of the caller's
    // buffer: workers may still send a frame after SendData stopped waiting
    // for them, while the caller already composes the next frame in its
    // buffer. Rewritten only once the workers are done; indexed as the
    // caller's buffer.
    std::unique_ptr<unsigned char[]> frameData;
    // The ranges copied, merged; kept for their storage.
    std::vector<std::pair<int, int>> copyRanges;
    // Copies the prepared destinations' channels into frameData.
    unsigned char* copyFrame(const unsigned char* channelData);
};
