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

std::shared_ptr<httpserver::http_response> ChannelTester::render(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}
