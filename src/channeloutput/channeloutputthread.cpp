// The channel-output thread. No thread is started yet: nothing produces frames.

#include "channeloutput/channeloutputthread.h"

void StartChannelOutputThread() {
}

int StopChannelOutputThread() {
    return 0;
}

int ChannelOutputThreadIsRunning() {
    return 0;
}

void ForceChannelOutputNow() {
}
