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
    return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
}
