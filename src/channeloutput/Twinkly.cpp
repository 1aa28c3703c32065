// Twinkly real-time frames: fragment headers built once, the token copied in
// at each login, payloads pointing into the channel buffer; and the HTTP
// requests that log in and switch the set between real time and off.

#include "channeloutput/Twinkly.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <json/json.h>

#include "common.h"
#include "log.h"

namespace {

constexpr uint8_t FRAME_FORMAT_VERSION = 3;
// The fragment number is one header byte.
constexpr int MAX_FRAGMENTS = 256;
constexpr unsigned int REQUEST_TIMEOUT = 5;
// Longer than any token a set hands out; keeps a broken answer out of the
// request headers.
constexpr size_t MAX_TOKEN_TEXT = 256;
const char* const TOKEN_KEY = "authentication_token";

// The set answers a login with a response to this challenge, which is not
// checked here: any fixed 32 bytes do.
constexpr char CHALLENGE[] = "nrp asks the set for real time!!";
static_assert(sizeof(CHALLENGE) - 1 == 32);

// The token goes into a header line and a base64 decoder: anything but
// base64 text is refused.
bool isBase64Text(const std::string& text) {
    return !text.empty() && text.size() <= MAX_TOKEN_TEXT && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
           });
}

// An answer as the log shows it: a token it holds is masked.
std::string withoutToken(const std::string& answer) {
    Json::Value parsed;
    if (!ParseJsonQuietly(answer, parsed) || !parsed.isObject() || !parsed.isMember(TOKEN_KEY))
        return answer;
    parsed[TOKEN_KEY] = "***";
    return SaveJsonToString(parsed, "");
}

} // namespace

TwinklyOutputData::TwinklyOutputData(const Json::Value& config) : UDPOutputData(config) {
    socketAddress = MakeAddress(ResolveAddress(), TWINKLY_PORT);

    // Checked before any table is sized from these numbers.
    if (!CheckChannelRange(channelCount))
        return;
    if (channelCount > MAX_FRAGMENTS * TWINKLY_FRAGMENT_LENGTH) {
        if (active) {
            Disable("Twinkly output '" + description + "' to '" + ipAddress + "': " + std::to_string(channelCount) +
                    " channels need more than " + std::to_string(MAX_FRAGMENTS) + " fragments - disabling output");
        }
        return;
    }
    packetCount = (channelCount + TWINKLY_FRAGMENT_LENGTH - 1) / TWINKLY_FRAGMENT_LENGTH;
    headers.resize(packetCount);
    iovecs.resize(2 * static_cast<size_t>(packetCount));
    for (int i = 0; i < packetCount; ++i) {
        int length = i == packetCount - 1 ? channelCount - TWINKLY_FRAGMENT_LENGTH * i : TWINKLY_FRAGMENT_LENGTH;
        uint8_t* header = headers[i].data();
        header[0] = FRAME_FORMAT_VERSION;
        header[TWINKLY_FRAGMENT_INDEX] = static_cast<uint8_t>(i);
        iovecs[2 * i] = { header, TWINKLY_HEADER_LENGTH };
        iovecs[2 * i + 1] = { nullptr, static_cast<size_t>(length) };
    }
}

TwinklyOutputData::~TwinklyOutputData() {
}

bool TwinklyOutputData::IsPingable() {
    return true;
}

void TwinklyOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || packetCount == 0)
        return;
    renewLoginWhenDue();
    std::vector<mmsghdr>& list = msgs.GetMessages(socketAddress.sin_addr.s_addr);
    int offset = startChannel - 1;
    BeginFrame();
    bool skipped = false;
    bool appended = false;
    for (int i = 0; i < packetCount; ++i) {
        int index = i * TWINKLY_FRAGMENT_LENGTH;
        int length = static_cast<int>(iovecs[2 * i + 1].iov_len);
        if (!NeedToOutputFrame(channelData, offset, index, length)) {
            skipped = true;
            continue;
        }
        iovecs[2 * i + 1].iov_base = channelData + offset + index;
        list.push_back(MakeMessage(&socketAddress, &iovecs[2 * i], 2, TWINKLY_HEADER_LENGTH + length));
        appended = true;
    }
    FinishFrame(channelData + offset, channelCount, skipped, appended);
}

void TwinklyOutputData::renewLoginWhenDue() {
    // Held just past the limit, so that years of failed renewals cannot wrap it.
    if (framesSinceLogin <= TWINKLY_FRAMES_PER_LOGIN)
        ++framesSinceLogin;
    // A set without a token ignores the frames: a login is due at once.
    bool withoutToken = started && authToken.empty();
    if ((!withoutToken && framesSinceLogin <= TWINKLY_FRAMES_PER_LOGIN) || clock() < nextRenewal)
        return;
    std::string fresh = login();
    if (fresh.empty()) {
        if (withoutToken) {
            auto wait = std::chrono::duration_cast<std::chrono::seconds>(nextRenewal - clock());
            LogWarn(LOG_CHANNELOUT, "Twinkly: could not log in to %s; next try in %d s\n", ipAddress.c_str(),
                    static_cast<int>(wait.count()));
        } else {
            LogWarn(LOG_CHANNELOUT,
                    "Twinkly: could not renew the login to %s; sending with the old token, next try in %d s\n",
                    ipAddress.c_str(), static_cast<int>(TWINKLY_RENEWAL_RETRY.count()));
        }
        return;
    }
    useToken(fresh);
    enterRealTimeMode();
}

void TwinklyOutputData::StartingOutput() {
    started = true;
    failedLogins = 0;
    std::string fresh = login();
    // Without a token the requests below go without one, and the fragments
    // keep the token bytes they had.
    if (fresh.empty())
        authToken.clear();
    else
        useToken(fresh);
    enterRealTimeMode();
}

void TwinklyOutputData::StoppingOutput() {
    started = false;
    callRestAPI("xled/v1/led/mode", "{\"mode\": \"off\"}");
    authToken.clear();
}

std::string TwinklyOutputData::login() {
    std::string challenge = base64Encode(reinterpret_cast<const unsigned char*>(CHALLENGE), sizeof(CHALLENGE) - 1);
    Json::Value answer = callRestAPI("xled/v1/login", "{\"challenge\": \"" + challenge + "\"}");
    if (answer.isObject() && answer[TOKEN_KEY].isString() && isBase64Text(answer[TOKEN_KEY].asString())) {
        failedLogins = 0;
        return answer[TOKEN_KEY].asString();
    }
    LogWarn(LOG_CHANNELOUT, "Twinkly: the login to %s gave no usable authentication token\n", ipAddress.c_str());
    // Each try blocks the output thread for up to a request's time-out, and
    // the set may still take the old token for a while. A set that has given
    // no token yet is asked sooner: its lights stay dark until it does.
    ++failedLogins;
    bool quick = authToken.empty() && failedLogins <= TWINKLY_QUICK_LOGIN_TRIES;
    nextRenewal = clock() + (quick ? TWINKLY_LOGIN_RETRY : TWINKLY_RENEWAL_RETRY);
    return "";
}

void TwinklyOutputData::useToken(const std::string& text) {
    authToken = text;
    framesSinceLogin = 0;
    std::vector<unsigned char> bytes = base64Decode(text);
    size_t length = std::min(bytes.size(), token.size());
    std::copy_n(bytes.begin(), length, token.begin());
    for (auto& header : headers)
        std::copy_n(token.begin(), length, header.begin() + TWINKLY_TOKEN_INDEX);
}

void TwinklyOutputData::enterRealTimeMode() {
    callRestAPI("xled/v1/verify", "");
    callRestAPI("xled/v1/led/mode", "{\"mode\": \"rt\"}");
}

Json::Value TwinklyOutputData::callRestAPI(const std::string& path, const std::string& body) {
    std::vector<std::string> requestHeaders;
    if (!authToken.empty())
        requestHeaders.push_back("X-Auth-Token: " + authToken);
    std::string answer;
    Json::Value parsed;
    if (urlHelper("POST", "http://" + ipAddress + "/" + path, body, requestHeaders, answer, REQUEST_TIMEOUT,
                  withoutToken))
        ParseJsonQuietly(answer, parsed);
    return parsed;
}

void TwinklyOutputData::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "Twinkly: %s   %d:%d:%d:%d  %s\n", description.c_str(), active ? 1 : 0, startChannel,
             channelCount, type, ipAddress.c_str());
}

std::string TwinklyOutputData::GetOutputTypeString() const {
    return "Twinkly";
}
