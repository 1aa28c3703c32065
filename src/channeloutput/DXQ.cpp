// The SPI daughterboard output: every frame goes to the board as one SPI
// frame of a data header and its 32768 channels, from a sender thread of its
// own once the channel-output thread runs.

#include "channeloutput/DXQ.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "tarvel.h"

namespace {

// The board's default configuration: its control header, then twelve 4-byte
// port records; the rest of the 1024 bytes is zeros.
const char* const DEFAULT_CONFIG_FILE = "Tarvel.DXQV1";
const uint8_t DEFAULT_CONFIG_START[] = {
    0x55, 0x55, 0x55, 0x55, 0x55, 0xCC, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x10, 0x00, 0x01, 0x01, 0x20, 0x00,
    0x01, 0x01, 0x30, 0x00, 0x01, 0x01, 0x40, 0x00, 0x01, 0x01, 0x50, 0x00, 0x01, 0x01, 0x60, 0x00, 0x01, 0x01,
    0x70, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x06, 0x01,
};
const uint8_t CONTROL_HEADER[TARVEL_HEADER_SIZE] = { 0x55, 0x55, 0x55, 0x55, 0x55, 0xCC };
// The board takes AA as a marker, so channel data never carries it.
constexpr uint8_t RESERVED_VALUE = 0xAA;

std::atomic<int> pixelnetDMXactive{ 0 };

// Allocated zeroed by the C allocator: the set-up frees it with free().
struct dxqPrivData {
    uint8_t outputData[DXQ_MAX_CHANNELS];
    // Separate from outputData so that a new frame can be copied in while the previous one is
    // still being transferred.
    uint8_t frame[TARVEL_FRAME_SIZE];
    // Guarded by sendLock, which the thread holds while it looks at them
    // and waits, so a stop or a new frame cannot slip in unseen.
    int threadIsRunning;
    // The request to keep going, cleared to end the thread; threadIsRunning is what DXQ_SendData
    // looks at to choose between waking the thread and sending by itself.
    int runThread;
    // Set from a successful pthread_create until the join is over, so it outlasts threadIsRunning
    // and tells whether threadID can be joined.
    int threadExists;
    // Guarded by bufLock.
    int dataWaiting;
    pthread_t threadID;
    pthread_mutex_t bufLock;
    pthread_mutex_t sendLock;
    pthread_cond_t sendCond;
};

// The sender thread calls this with sendLock held, so the nesting order is sendLock, then bufLock.
// Code that holds bufLock must not take sendLock, or the two threads could deadlock.
int dataIsWaiting(dxqPrivData* data) {
    pthread_mutex_lock(&data->bufLock);
    int waiting = data->dataWaiting;
    pthread_mutex_unlock(&data->bufLock);
    return waiting;
}

void DXQ_Dump(dxqPrivData* data) {
    LogDebug(LOG_CHANNELOUT, "  privData: %p\n", (void*)data);
    if (!data)
        return;
    pthread_mutex_lock(&data->sendLock);
    LogDebug(LOG_CHANNELOUT, "    threadIsRunning: %d\n", data->threadIsRunning);
    LogDebug(LOG_CHANNELOUT, "    runThread      : %d\n", data->runThread);
    pthread_mutex_unlock(&data->sendLock);
}

bool CreatePixelnetDMXfile(const std::string& file) {
    LogDebug(LOG_CHANNELOUT, "Creating file: %s\n", file.c_str());
    uint8_t contents[TARVEL_CONFIG_SIZE] = {};
    memcpy(contents, DEFAULT_CONFIG_START, sizeof(DEFAULT_CONFIG_START));
    // A short write counts as a failure too: anything but the full size is reported.
    if (TarvelWriteConfig(file, contents, TARVEL_CONFIG_SIZE, 0775) != TARVEL_CONFIG_SIZE) {
        LogErr(LOG_CHANNELOUT, "Error: Unable to create pixelnet file.\n");
        return false;
    }
    return true;
}

// The configuration frame: the control header and no port records, as
// nothing on this system sets the board's ports up.
void SendDXQConfig() {
    // Static because a whole frame, over 32 KB, is large for a stack. The buffer is shared by all
    // calls, so two must not overlap.
    static uint8_t frame[TARVEL_FRAME_SIZE];
    memset(frame, 0, sizeof(frame));
    memcpy(frame, CONTROL_HEADER, TARVEL_HEADER_SIZE);
    if (WillLog(LOG_LEVEL_DEBUG, LOG_CHANNELOUT))
        HexDump("DXQ Config Header & Data", frame, TARVEL_HEADER_SIZE, LOG_CHANNELOUT);
    TarvelSendFrame(frame, LOG_CHANNELOUT);
    usleep(10000);
}

int InitializePixelnetDMX() {
    LogInfo(LOG_CHANNELOUT, "Initializing SPI for DXQ output\n");
    // Detected hardware ends the set-up here; the fixed SPI speed and the configuration frame
    // below are the fallback for a board that was not detected.
    if (DetectTarvelHardware(1))
        return 1;
    LogWarn(LOG_CHANNELOUT, "Unable to detect attached Tarvel hardware, setting SPI speed to 8000000.\n");
    if (!OpenTarvelSpi(8000000)) {
        LogErr(LOG_CHANNELOUT, "Unable to open SPI device\n");
        return 0;
    }
    LogWarn(LOG_CHANNELOUT, "Sending DXQ v1.0 config\n");
    SendDXQConfig();
    return 1;
}

// Takes a private copy of the newest channels and transfers that, so bufLock is held for one
// memcpy and not for the SPI transfer.
bool SendOutputBuffer(dxqPrivData* data) {
    LogDebug(LOG_CHANNELDATA, "SendOutputBuffer()\n");
    memcpy(data->frame, TARVEL_DATA_HEADER, TARVEL_HEADER_SIZE);
    pthread_mutex_lock(&data->bufLock);
    memcpy(data->frame + TARVEL_HEADER_SIZE, data->outputData, DXQ_MAX_CHANNELS);
    // Cleared in the same hold of bufLock as the copy: a frame that arrives later sets the flag
    // again and gets its own transfer.
    data->dataWaiting = 0;
    pthread_mutex_unlock(&data->bufLock);
    uint8_t* channels = data->frame + TARVEL_HEADER_SIZE;
    // Works on the copy, past the header: a channel of 0xAA goes out as 0xAB, while outputData
    // keeps the value it was given.
    for (int i = 0; i < DXQ_MAX_CHANNELS; i++) {
        if (channels[i] == RESERVED_VALUE)
            channels[i] = RESERVED_VALUE + 1;
    }
    if (WillLog(LOG_LEVEL_EXCESS, LOG_CHANNELDATA))
        HexDump("DXQ Channel Header & Data", data->frame, 256, LOG_CHANNELDATA);
    return TarvelSendFrame(data->frame, LOG_CHANNELOUT);
}

void* RunDXQOutputThread(void* block) {
    auto* data = static_cast<dxqPrivData*>(block);
    LogDebug(LOG_CHANNELOUT, "RunDXQOutputThread()\n");
    long long lastWake = GetTime();
    LogDebug(LOG_CHANNELOUT, "DXQ output thread started\n");
    while (true) {
        pthread_mutex_lock(&data->sendLock);
        long long now = GetTime();
        LogExcess(LOG_CHANNELOUT, "DXQ output thread: sent: %lld, elapsed: %lld\n", now, now - lastWake);
        // Whoever sets a frame or asks for a stop signals under sendLock, so
        // a wake-up between this look and the wait cannot be lost.
        while (data->runThread && !dataIsWaiting(data))
            pthread_cond_wait(&data->sendCond, &data->sendLock);
        // Read before the lock is released. A stop wins over a waiting frame: with runThread at 0
        // the loop ends even if dataWaiting is set.
        int running = data->runThread;
        pthread_mutex_unlock(&data->sendLock);
        if (!running)
            break;
        lastWake = GetTime();
        LogExcess(LOG_CHANNELOUT, "DXQ output thread: woke: %lld\n", lastWake);
        // Runs without sendLock, so DXQ_SendData is not held up by the transfer. Frames that
        // arrive meanwhile overwrite each other in outputData, and the next round sends the
        // newest.
        SendOutputBuffer(data);
    }
    LogDebug(LOG_CHANNELOUT, "DXQ output thread complete\n");
    pthread_mutex_lock(&data->sendLock);
    // From here on DXQ_SendData transfers frames on its caller's thread again.
    data->threadIsRunning = 0;
    pthread_mutex_unlock(&data->sendLock);
    return nullptr;
}

int DXQ_MaxChannels(void*) {
    return DXQ_MAX_CHANNELS;
}

// Declared ahead because DXQ_Close calls it.
int DXQ_StopOutputThread(void* block);

int DXQ_Open(const char*, void** privateData) {
    LogDebug(LOG_CHANNELOUT, "DXQ_Open()\n");
    if (!FileExists(getNRPMediaDir("/config/") + DEFAULT_CONFIG_FILE)) {
        LogDebug(LOG_CHANNELOUT, "DXQ config file does not exist, creating it.\n");
        if (!CreatePixelnetDMXfile(DEFAULT_CONFIG_FILE))
            return 0;
    }
    if (!InitializePixelnetDMX())
        return 0;
    // Allocated after the file and hardware steps, so their failures have nothing to release. The
    // zeroed block also means no thread, no waiting frame and all channels dark at the start.
    auto* data = static_cast<dxqPrivData*>(calloc(1, sizeof(dxqPrivData)));
    if (!data) {
        LogErr(LOG_CHANNELOUT, "Error %d allocating private memory: %s\n", errno, strerror(errno));
        return 0;
    }
    pthread_mutex_init(&data->bufLock, nullptr);
    pthread_mutex_init(&data->sendLock, nullptr);
    pthread_cond_init(&data->sendCond, nullptr);
    DXQ_Dump(data);
    *privateData = data;
    return 1;
}

int DXQ_Close(void* block) {
    auto* data = static_cast<dxqPrivData*>(block);
    LogDebug(LOG_CHANNELOUT, "DXQ_Close(%p)\n", block);
    DXQ_Dump(data);
    if (!data)
        return 0;
    // The thread uses both mutexes and the condition, so it must have ended before they are
    // destroyed. Without a thread the call returns -1, which does not matter here.
    DXQ_StopOutputThread(data);
    pthread_mutex_destroy(&data->bufLock);
    pthread_mutex_destroy(&data->sendLock);
    pthread_cond_destroy(&data->sendCond);
    return 0;
}

int DXQ_IsConfigured() {
    LogDebug(LOG_CHANNELOUT, "DXQ_IsConfigured()\n");
    if (!getSettingInt("DXQEnabled"))
        return 0;
    pixelnetDMXactive = 1;
    return 1;
}

int DXQ_IsActive(void* block) {
    LogDebug(LOG_CHANNELOUT, "DXQ_IsActive(%p)\n", block);
    return pixelnetDMXactive;
}

// Stores the frame, then either wakes the sender thread or, when none is running, transfers the
// frame before returning. The return value tells whether the frame was accepted, not whether the
// transfer succeeded.
int DXQ_SendData(void* block, const char* channelData, int channelCount) {
    auto* data = static_cast<dxqPrivData*>(block);
    LogDebug(LOG_CHANNELDATA, "DXQ_SendData(%p, %p, %d)\n", block, (const void*)channelData, channelCount);
    // Keeps the copy within outputData; a negative count would turn into a huge size in the cast
    // below.
    if (channelCount < 0 || channelCount > DXQ_MAX_CHANNELS) {
        LogErr(LOG_CHANNELOUT, "DXQ_SendData() tried to send %d bytes when max is %d\n", channelCount,
               DXQ_MAX_CHANNELS);
        return 0;
    }
    pthread_mutex_lock(&data->bufLock);
    // A short frame replaces just the first channels: with a count of 512, channels 512 to 32767
    // keep their earlier values and are sent again.
    memcpy(data->outputData, channelData, size_t(channelCount));
    data->dataWaiting = 1;
    // Released before sendLock is taken, which keeps to the nesting order the sender thread relies
    // on.
    pthread_mutex_unlock(&data->bufLock);
    pthread_mutex_lock(&data->sendLock);
    int threaded = data->threadIsRunning;
    if (threaded)
        pthread_cond_signal(&data->sendCond);
    pthread_mutex_unlock(&data->sendLock);
    if (!threaded)
        SendOutputBuffer(data);
    return 1;
}

const char* threadCreateError(int error) {
    switch (error) {
    case EAGAIN:
        return "Insufficient Resources";
    case EINVAL:
        return "Invalid settings";
    case EPERM:
        return "Invalid Permissions";
    default:
        return strerror(error);
    }
}

int DXQ_StartOutputThread(void* block) {
    auto* data = static_cast<dxqPrivData*>(block);
    LogDebug(LOG_CHANNELOUT, "DXQ_StartOutputThread(%p)\n", block);
    // Held across pthread_create: the new thread stops at its first lock of sendLock until
    // threadID and threadExists are stored.
    pthread_mutex_lock(&data->sendLock);
    if (data->threadExists) {
        pthread_mutex_unlock(&data->sendLock);
        LogErr(LOG_CHANNELOUT, "ERROR: thread already exists\n");
        return -1;
    }
    // Running from here on: a frame handed over before the thread first
    // looks is waiting for it rather than sent on the caller's thread.
    data->runThread = 1;
    data->threadIsRunning = 1;
    int error = pthread_create(&data->threadID, nullptr, RunDXQOutputThread, data);
    if (error) {
        // Undoes both flags, so DXQ_SendData goes on sending by itself instead of signalling a
        // thread that was never created.
        data->runThread = 0;
        data->threadIsRunning = 0;
        pthread_mutex_unlock(&data->sendLock);
        LogErr(LOG_CHANNELOUT, "ERROR creating DXQ output thread: %s\n", threadCreateError(error));
        return 0;
    }
    data->threadExists = 1;
    pthread_mutex_unlock(&data->sendLock);
    return 0;
}

// Asks the thread to end and waits until it has; a transfer already under way is completed first.
// Returns -1 when there is no thread to stop.
int DXQ_StopOutputThread(void* block) {
    auto* data = static_cast<dxqPrivData*>(block);
    LogDebug(LOG_CHANNELOUT, "DXQ_StopOutputThread(%p)\n", block);
    pthread_mutex_lock(&data->sendLock);
    if (!data->threadExists) {
        pthread_mutex_unlock(&data->sendLock);
        return -1;
    }
    data->runThread = 0;
    pthread_cond_signal(&data->sendCond);
    // Must be released before the join: the thread needs sendLock to leave its wait and to clear
    // threadIsRunning, so holding it would block both for good.
    pthread_mutex_unlock(&data->sendLock);
    pthread_join(data->threadID, nullptr);
    pthread_mutex_lock(&data->sendLock);
    // Cleared after the join, so DXQ_StartOutputThread refuses a second thread while the old one
    // is still finishing.
    data->threadExists = 0;
    pthread_mutex_unlock(&data->sendLock);
    return 0;
}

} // namespace

// The entries are matched by position, so their order must follow the members of
// ChannelOutputFunctions.
const ChannelOutputFunctions DXQOutput = {
    DXQ_MaxChannels, DXQ_Open,     DXQ_Close, DXQ_IsConfigured, DXQ_IsActive, DXQ_SendData, DXQ_StartOutputThread,
    DXQ_StopOutputThread,
};
