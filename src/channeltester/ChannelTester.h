#pragma once
// The channel tester: at most one running test pattern, written over every
// output frame so channels light without a sequence. Tests start, change and
// stop with a JSON test configuration from the HTTP resource /nrpd/testing
// and the commands "Test Start" and "Test Stop"; the resource also describes
// the test patterns a user can pick and their arguments.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpserver/http_resource.h"

namespace Json {
class Value;
}
class TestPatternBase;

class ChannelTester : public httpserver::http_resource {
public:
    static ChannelTester INSTANCE;

    ChannelTester();
    ~ChannelTester() override;

    ChannelTester(const ChannelTester&) = delete;
    ChannelTester& operator=(const ChannelTester&) = delete;

    // Adds the commands "Test Start" and "Test Stop" to the command registry.
    static void RegisterCommands();

    // Starts, changes ("enabled" non-zero) or stops ("enabled" 0) the test.
    // 1 when a pattern runs with the configuration, 0 when the test stopped or
    // could not start. A configuration that is not a JSON object, or whose
    // "enabled" is not a number, changes nothing and gives 0.
    int SetupTest(const Json::Value& config);
    // The same for JSON text; text that does not parse changes nothing.
    int SetupTest(const std::string& configText);
    // True while a test pattern runs; asked on every frame, so without a lock.
    bool Testing() const { return m_testing; }
    // Lets the running pattern write into the channel buffer; once per
    // composed frame, on the channel-output thread.
    void OverlayTestData(unsigned char* channelData);
    // The running test's configuration as JSON text, else { "enabled": 0 }.
    std::string GetConfig();

    // The names of the test patterns a user can pick, in the order offered.
    static const std::vector<std::string>& TestPatternNames();
    // The arguments that pattern takes after the update interval and its
    // name, as user interfaces describe them; null for an unknown name.
    static Json::Value TestPatternArgs(const std::string& name);

    // /nrpd/testing: the running configuration; /nrpd/testing/tests: the
    // pattern names; /nrpd/testing/tests/NAME: that pattern's arguments.
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    // The body is a test configuration.
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;

private:
    // Under m_testLock.
    void DeletePattern();

    // Guards every use of the pattern and the configuration text.
    std::mutex m_testLock;
    std::unique_ptr<TestPatternBase> m_testPattern;
    std::atomic<bool> m_testing{ false };
    std::string m_configText;
    // Counts the configurations taken; a stop that released the lock for its
    // blank frames deletes its pattern only when none came in the meantime.
    uint64_t m_setups = 0;
};
