#pragma once
// The channel-output thread: the daemon's frame clock. Once per frame period
// it hands the composed frame to every output, reads and composes the next
// one, and sleeps for the rest of the period; it follows a master or the
// media position by changing that period. It runs only while something needs
// frames and stops itself when idle. The one Sequence must exist while it runs.

#include <atomic>
#include <mutex>

// Frames a second of the running sequence; never 0 or negative.
extern std::atomic<float> RefreshRate;
// Frame period in use now, the running sequence's own, and the one used
// without a sequence ("E131BridgingInterval"); all in µs.
extern std::atomic<int> LightDelay;
extern std::atomic<int> SequenceLightDelay;
extern std::atomic<int> BridgeLightDelay;
// Frames to jump at the next read: forward when positive, -1 repeats one.
extern std::atomic<int> FrameSkip;
// Last frame a MultiSync master reported; -1 when none.
extern std::atomic<int> MasterFramesPlayed;
// Seconds the media runs ahead of the sequence ("mediaOffset").
extern std::atomic<float> mediaOffset;

// Held by the thread while it composes and sends a frame. Whoever else
// composes or sends one takes it too, so two frames never reach the outputs
// at once; recursive because blanking may run on the thread itself.
extern std::recursive_mutex outputThreadLock;

// Starts the thread, or wakes it from its idle wait.
void StartChannelOutputThread();
// Asks the thread to end and waits up to 5 s: 0 once stopped, -1 when it still runs.
int StopChannelOutputThread();
// While outputs are set up or replaced: holding stops a running thread and
// defers every start; releasing makes the start asked for meanwhile (or
// restarts the thread it stopped).
void HoldChannelOutputThread();
void ReleaseChannelOutputThread();
int ChannelOutputThreadIsRunning();
// True on the channel-output thread itself, which nothing may hold up.
bool IsChannelOutputThread();
int ChannelOutputThreadIsEnabled();
// Stop and resume sending frames to the outputs; the thread keeps running.
void DisableChannelOutput();
void EnableChannelOutput();
// Cuts the current frame sleep (or idle wait) short so the next frame goes
// out at once. True when a running thread will send that frame.
bool ForceChannelOutputNow();
// Keep the thread sending while at least one request is outstanding.
void StartForcingChannelOutput();
void StopForcingChannelOutput();

// A rate that is not above 0 (or gives no usable period) is refused.
void SetChannelOutputRefreshRate(float rate);
float GetChannelOutputRefreshRate();

// Following a MultiSync master: its frame steers the period and FrameSkip.
void ResetMasterPosition();
void UpdateMasterPosition(int frameNumber);
void CalculateNewChannelOutputDelayForFrame(int expectedFramePosition);
// Following media: records the position and, every twenty frames, steers
// towards the frame it implies.
void CalculateNewChannelOutputDelay(float mediaPosition);
