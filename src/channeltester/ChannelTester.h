#pragma once
// The channel tester: at most one running test pattern, written over every
// output frame so channels light without a sequence. Also the HTTP resource
// at /nrpd/testing.

#include <memory>

#include "httpserver/http_resource.h"

class ChannelTester : public httpserver::http_resource {
public:
    static ChannelTester INSTANCE;

    ChannelTester();
    ~ChannelTester() override;

    ChannelTester(const ChannelTester&) = delete;
    ChannelTester& operator=(const ChannelTester&) = delete;

    // Adds the commands "Test Start" and "Test Stop" to the command registry.
    static void RegisterCommands();
    // True while a test pattern runs.
    bool Testing();
    // Lets the running pattern write into the channel buffer; once per
    // composed frame, on the channel-output thread.
    void OverlayTestData(unsigned char* channelData);

    // No test routes exist yet: every request is answered 404.
    std::shared_ptr<httpserver::http_response> render(const httpserver::http_request& request) override;
};
