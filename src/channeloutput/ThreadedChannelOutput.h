#pragma once
// The base of outputs whose transmission is slow or blocking (serial ports,
// SPI, USB, windows): SendData only hands the frame over, and a sender
// thread of the output's own calls RawSendData with it. Part of the plug-in
// interface, like ChannelOutput: keep the order of operations and members.
//
// The sender thread runs from Init until Close; an output must be closed
// before it is deleted.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "channeloutput/ChannelOutput.h"

class ThreadedChannelOutput : public ChannelOutput {
public:
    ThreadedChannelOutput(unsigned int startChannel, unsigned int channelCount);
    ~ThreadedChannelOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void DumpConfig() override;

    // Transmits one frame of the output's channels, on the sender thread.
    virtual int RawSendData(unsigned char* channelData) = 0;
    // On the sender thread, when a bounded wait (maxWait) ended without a new
    // frame: a chance to refresh or keep a device alive.
    virtual void WaitTimedOut();

    // Completes the set-up after Init(config): buffers, then the sender thread.
    int Init();
    int StartOutputThread();
    // -1 when no thread runs.
    int StopOutputThread();
    int SendOutputBuffer();
    // The sender loop.
    void OutputThread();

protected:
    // Set by derived constructors: the longest the sender waits for a frame
    // before WaitTimedOut (ms; 0 waits without bound), and whether each frame
    // is copied rather than sent from the live channel buffer.
    int maxWait = 0;
    std::atomic<int> threadIsRunning{ 0 };
    std::atomic<int> runThread{ 0 };
    std::atomic<int> dataWaiting{ 0 };
    int useDoubleBuffer = 0;
    std::thread threadID;
    // Guards inBuf, outBuf and the hand-over of a frame, and threadID at stop.
    std::mutex bufLock;
    // Held by the sender around its wait, and briefly by whoever wakes it.
    std::mutex sendLock;
    std::condition_variable sendCond;
    // With double buffering: the newest frame handed over, and the frame being
    // sent (channel-count bytes each, owned). Otherwise outBuf points into the
    // live channel buffer.
    unsigned char* inBuf = nullptr;
    unsigned char* outBuf = nullptr;

private:
    void wakeSender();
};
