#pragma once
// The Twinkly destination of the UDP output: a light set switched into
// real-time mode over its HTTP control interface, then fed real-time frames on
// UDP port 7777, each fragment carrying the token its login gave.

#include <netinet/in.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "channeloutput/UDPOutput.h"

constexpr int TWINKLY_PORT = 7777;
constexpr int TWINKLY_HEADER_LENGTH = 12;
constexpr int TWINKLY_FRAGMENT_LENGTH = 900;
constexpr int TWINKLY_TOKEN_LENGTH = 8;
// The set's token expires: it is renewed after this many frames, four hours
// at 40 frames a second.
constexpr uint32_t TWINKLY_FRAMES_PER_LOGIN = 576000;
// A renewal that failed waits this long before the next try, while the
// frames go on with the old token.
constexpr std::chrono::seconds TWINKLY_RENEWAL_RETRY{ 60 };
// A set that gave no token when output started (still booting, not on the
// network yet) is asked again this often for its first few tries, then once
// per TWINKLY_RENEWAL_RETRY.
constexpr std::chrono::seconds TWINKLY_LOGIN_RETRY{ 10 };
constexpr int TWINKLY_QUICK_LOGIN_TRIES = 6;

// Header bytes.
constexpr int TWINKLY_TOKEN_INDEX = 1;
constexpr int TWINKLY_FRAGMENT_INDEX = 11;

class TwinklyOutputData : public UDPOutputData {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit TwinklyOutputData(const Json::Value& config);
    ~TwinklyOutputData() override;

    bool IsPingable() override;
    void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    void DumpConfig() override;
    // Logs in and switches the set to real-time frames. The HTTP requests
    // block the calling thread, each at most 5 s.
    void StartingOutput() override;
    // Switches the set off and forgets the token text.
    void StoppingOutput() override;
    std::string GetOutputTypeString() const override;

    // Where the renewal's retry delay is measured; the steady clock unless
    // replaced.
    void setClock(Clock now) { clock = std::move(now); }

    int packetCount = 0;
    sockaddr_in socketAddress{};
    // Copied into every fragment header; zero until a login gives a token.
    std::array<uint8_t, TWINKLY_TOKEN_LENGTH> token{};
    // As the login returned it; empty when none.
    std::string authToken;
    // Frames prepared since the last login that gave a token.
    uint32_t framesSinceLogin = 0;
    // Two per fragment: the header and the fragment's channels.
    std::vector<iovec> iovecs;
    std::vector<std::array<uint8_t, TWINKLY_HEADER_LENGTH>> headers;

private:
    // The token text a login gives; empty when it gave none usable, and then
    // a renewal waits a minute before it tries again.
    std::string login();
    // Takes a token text the login gave.
    void useToken(const std::string& text);
    // Verifies the login and asks for real-time frames.
    void enterRealTimeMode();
    // A new login once the token is old, at most once a minute while it
    // fails; and while output runs without a token, logins on a back-off.
    void renewLoginWhenDue();
    // One POST to the set's control interface: the answer parsed, or null when
    // the transfer failed.
    Json::Value callRestAPI(const std::string& path, const std::string& body);

    Clock clock = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point nextRenewal{};
    // Between StartingOutput and StoppingOutput.
    bool started = false;
    // Logins in a row that gave no token since output started without one.
    int failedLogins = 0;
};
