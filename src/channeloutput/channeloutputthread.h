#pragma once
// The channel-output thread: the daemon's frame clock, which sends each
// composed frame to the outputs and runs only while something needs frames.

// Starts the thread, or wakes it from its idle wait.
void StartChannelOutputThread();
// Asks the thread to end and waits up to 5 s: 0 once stopped, -1 when it still runs.
int StopChannelOutputThread();
int ChannelOutputThreadIsRunning();
// Cuts the current frame sleep short so the next frame goes out at once.
void ForceChannelOutputNow();
