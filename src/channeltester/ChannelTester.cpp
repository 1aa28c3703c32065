// The channel tester. No test pattern can run yet.

#include "channeltester/ChannelTester.h"

ChannelTester ChannelTester::INSTANCE;

ChannelTester::ChannelTester() {
}

ChannelTester::~ChannelTester() {
}

void ChannelTester::RegisterCommands() {
}

bool ChannelTester::Testing() {
    return false;
}

void ChannelTester::OverlayTestData(unsigned char* channelData) {
}
