// Outputs that send from a thread of their own: the frame hand-over on the
// channel-output thread and the sender loop.

#include "channeloutput/ThreadedChannelOutput.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include <json/json.h>

#include "common.h"
#include "log.h"

ThreadedChannelOutput::ThreadedChannelOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
}

ThreadedChannelOutput::~ThreadedChannelOutput() {
    // A std::thread still joinable here would end the process; stop it, late
    // as it is, and say whose fault that is.
    if (threadID.joinable()) {
        LogErr(LOG_CHANNELOUT, "ThreadedChannelOutput deleted without Close(): stopping its thread\n");
        StopOutputThread();
    }
    // inBuf doubles as the ownership flag: when it is set, both buffers were allocated by Init.
    // Otherwise outBuf is the frame pointer given to SendData and must not be freed.
    if (inBuf) {
        delete[] inBuf;
        delete[] outBuf;
    }
}

int ThreadedChannelOutput::Init(Json::Value config) {
    if (!ChannelOutput::Init(std::move(config)))
        return 0;
    return Init();
}

int ThreadedChannelOutput::Init() {
    LogDebug(LOG_CHANNELOUT, "ThreadedChannelOutput::Init()\n");
    // The buffers have to exist before the thread starts, since the sender copies between them. A
    // repeated Init keeps the ones it has.
    if (useDoubleBuffer && !inBuf) {
        size_t size = m_channelCount > 0 ? m_channelCount : 0;
        inBuf = new unsigned char[size]();
        outBuf = new unsigned char[size]();
    }
    StartOutputThread();
    DumpConfig();
    return 1;
}

int ThreadedChannelOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "ThreadedChannelOutput::Close()\n");
    // The thread is joined before the buffers go, as it may still be reading outBuf in
    // RawSendData.
    StopOutputThread();
    if (inBuf) {
        delete[] inBuf;
        delete[] outBuf;
        inBuf = nullptr;
    }
    outBuf = nullptr;
    return ChannelOutput::Close();
}

static void RunChannelOutputThread(ThreadedChannelOutput* output) {
    LogDebug(LOG_CHANNELOUT, "ThreadedChannelOutput::RunChannelOutputThread()\n");
    output->OutputThread();
}

int ThreadedChannelOutput::StartOutputThread() {
    LogDebug(LOG_CHANNELOUT, "ThreadedChannelOutput::StartOutputThread()\n");
    {
        std::lock_guard<std::mutex> lock(bufLock);
        if (threadID.joinable())
            return 0;
        // Set before the thread exists, because its loop would end at once if it found the flag at
        // 0.
        runThread = 1;
        try {
            threadID = std::thread(RunChannelOutputThread, this);
        } catch (const std::system_error& error) {
            runThread = 0;
            LogErr(LOG_CHANNELOUT, "ERROR creating ChannelOutput thread: %s\n", threadErrorText(error));
            return 0;
        }
    }
    // Polls every 10 ms until OutputThread has reported itself, so the DumpConfig that follows in
    // Init shows a running thread.
    while (!threadIsRunning)
        usleep(10000);
    return 0;
}

void ThreadedChannelOutput::wakeSender() {
    // Taking the sender's lock orders this wake-up after its last look at the
    // flags, so it cannot be missed between that look and the wait.
    { std::lock_guard<std::mutex> lock(sendLock); }
    sendCond.notify_all();
}

int ThreadedChannelOutput::StopOutputThread() {
    LogDebug(LOG_CHANNELOUT, "ChannelOutput::StopOutputThread()\n");
    std::thread sender;
    {
        std::lock_guard<std::mutex> lock(bufLock);
        if (!threadID.joinable())
            return -1;
        // Moving the handle out under the lock lets just one caller join; a second finds nothing
        // joinable and gets -1. The join itself happens outside the lock, because the sender needs
        // bufLock to finish SendOutputBuffer and would otherwise deadlock with it.
        sender = std::move(threadID);
    }
    runThread = 0;
    wakeSender();
    // Waits at most 11 * 10 ms, and only while a frame is pending and the loop still runs. The
    // join then takes as long as a send in progress needs.
    for (int i = 0; i < 11 && dataWaiting && threadIsRunning; ++i)
        usleep(10000);
    sender.join();
    return 0;
}

int ThreadedChannelOutput::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "ThreadedChannelOutput::SendData(%p)\n", channelData);
    {
        std::lock_guard<std::mutex> lock(bufLock);
        // With double buffering the frame is copied and the caller may reuse its memory. Without
        // it only the pointer is kept, so the data must stay valid until it is sent. A frame not
        // yet picked up is replaced by the next.
        if (inBuf)
            memcpy(inBuf, channelData, m_channelCount);
        else
            outBuf = channelData;
        dataWaiting = 1;
    }
    wakeSender();
    return 0;
}

int ThreadedChannelOutput::SendOutputBuffer() {
    LogExcess(LOG_CHANNELOUT, "ChannelOutput::SendOutputBuffer()\n");
    unsigned char* frame;
    {
        std::lock_guard<std::mutex> lock(bufLock);
        if (inBuf)
            memcpy(outBuf, inBuf, m_channelCount);
        // Cleared before the send and under the lock, so a frame that arrives during RawSendData
        // sets it again and goes out in the next round. Sending outside the lock keeps SendData
        // from waiting for a slow output.
        dataWaiting = 0;
        frame = outBuf;
    }
    RawSendData(frame);
    return m_channelCount;
}

// Called by the loop when maxWait passes without a new frame; here it does nothing.
void ThreadedChannelOutput::WaitTimedOut() {
}

void ThreadedChannelOutput::OutputThread() {
    LogDebug(LOG_CHANNELOUT, "ThreadedChannelOutput::OutputThread()\n");
    LogDebug(LOG_CHANNELOUT, "ThreadedChannelOutput thread started\n");
    threadIsRunning = 1;
    long long lastWake = GetTime();
    // An exception leaving a thread's function would end the process. After one, the loop is over
    // but the thread stays joinable, so StartOutputThread starts no new one until StopOutputThread
    // has joined it.
    try {
        while (runThread) {
            {
                std::unique_lock<std::mutex> lock(sendLock);
                long long now = GetTime();
                LogExcess(LOG_CHANNELOUT, "ThreadedChannelOutput thread: sent: %lld, elapsed: %lld\n", now,
                          now - lastWake);
                // Checked before sleeping and after each wake-up, so a flag set earlier is not
                // missed and a spurious wake-up sends nothing.
                auto woken = [this] { return !runThread || dataWaiting; };
                // The steady clock: a step of the wall clock must not stretch or freeze the wait.
                if (maxWait > 0)
                    sendCond.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWait),
                                        woken);
                else
                    sendCond.wait(lock, woken);
            }
            // Tested before dataWaiting, so a stop takes precedence over a frame still waiting.
            if (!runThread)
                break;
            lastWake = GetTime();
            LogExcess(LOG_CHANNELOUT, "ThreadedChannelOutput thread: woke: %lld\n", lastWake);
            if (dataWaiting)
                SendOutputBuffer();
            else
                WaitTimedOut();
        }
    } catch (const std::exception& error) {
        LogErr(LOG_CHANNELOUT, "ThreadedChannelOutput thread stopped by an error: %s\n", error.what());
    }
    LogDebug(LOG_CHANNELOUT, "ThreadedChannelOutput thread complete\n");
    threadIsRunning = 0;
}

void ThreadedChannelOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    LogDebug(LOG_CHANNELOUT, "    Thread Running   : %u\n", static_cast<unsigned int>(threadIsRunning));
    LogDebug(LOG_CHANNELOUT, "    Run Thread       : %u\n", static_cast<unsigned int>(runThread));
    LogDebug(LOG_CHANNELOUT, "    Data Waiting     : %u\n", static_cast<unsigned int>(dataWaiting));
}
