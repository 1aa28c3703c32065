// Tests of the Twinkly destination against a simulated set on 127.0.0.1:80 in
// a private network namespace: the login, verify and mode requests, the
// fragments byte for byte, the token in the headers, its renewal and the
// back-off when that fails, and a token that never reaches the log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "channeloutput/Twinkly.h"
#include "channeloutput/UDPDestinationFixture.h"
#include "support/TestHttpServer.h"
#include "version.h"

namespace {

using std::chrono::steady_clock;

// 01 02 03 04 05 06 07 08 and 11 12 13 14 15 16 17 18.
const std::string TOKEN_A = "AQIDBAUGBwg=";
const std::string TOKEN_B = "ERITFBUWFxg=";
// HTTP headers carry a token as its Base64 text, while the fragments carry these eight decoded
// bytes.
const std::vector<uint8_t> BYTES_A{ 1, 2, 3, 4, 5, 6, 7, 8 };
const std::vector<uint8_t> BYTES_B{ 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18 };

struct Request {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;

    // The value of the header `name`, or "-" when it is missing.
    std::string header(const std::string& name) const {
        for (const std::string& line : headers) {
            // Searching backwards from position 0 can match at the start of the line only, so a
            // name inside another header's value is not taken. The comparison is case-sensitive.
            if (line.rfind(name + ": ", 0) == 0)
                return line.substr(name.size() + 2);
        }
        return "-";
    }
};

// Splits the raw text at the first blank line. Without one, everything counts as head and the body
// stays empty.
Request parseRequest(const std::string& raw) {
    Request request;
    size_t headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    request.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t space = requestLine.find(' ');
    request.method = requestLine.substr(0, space);
    // For "POST /xled/v1/login HTTP/1.1" the spaces are at 4 and 19, so the path starts at 5 and
    // has 19 - 4 - 1 = 14 characters.
    request.path = requestLine.substr(space + 1, requestLine.find(' ', space + 1) - space - 1);
    // On each turn lineEnd is the line break before the next header. The last header has no break
    // after it, and npos as the length then takes the rest of the head.
    while (lineEnd != std::string::npos) {
        size_t next = head.find("\r\n", lineEnd + 2);
        request.headers.push_back(head.substr(lineEnd + 2, next == std::string::npos ? next : next - lineEnd - 2));
        lineEnd = next;
    }
    return request;
}

// The token is pasted into the JSON text as it stands, so a caller can pass JSON escapes and have
// the destination's parser decode them.
std::string loginAnswer(const std::string& token) {
    return TestHttpServer::response("200 OK", R"({"authentication_token":")" + token +
                                                  R"(","authentication_token_expires_in":14400,)"
                                                  R"("challenge-response":"c2V0","code":1000})");
}

// The fragment header a frame carries: version 3, the token, two zeros and
// the fragment number.
std::vector<uint8_t> headerOf(const std::vector<uint8_t>& token, int fragment) {
    // With an eight-byte token the header has 12 bytes: the version at 0, the token at 1 to 8,
    // zeros at 9 and 10 and the number at 11. tokenSent and the de-duplication test rely on these
    // positions.
    std::vector<uint8_t> header{ 3 };
    header.insert(header.end(), token.begin(), token.end());
    header.insert(header.end(), { 0, 0, static_cast<uint8_t>(fragment) });
    return header;
}

// The simulated set answers over real HTTP and keeps every request, while the frames are only
// looked at as queued datagrams. Tests take a mark, let the output act and compare the requests
// that came after it; time for the renewal rules passes only when a test moves `now`.
class TwinklyTest : public DirectHttpTest<UDPDestinationTest> {
protected:
    void SetUp() override {
        UDPDestinationTest::SetUp();
        // A fatal failure or a skip in the base SetUp returns from that function only, so it has
        // to be checked before the server is started.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The destination's URLs name no port, so the set has to listen on the HTTP default.
        ASSERT_TRUE(set.start(80));
        answerLogin(loginAnswer(TOKEN_A));
        LOG_GENERAL.level = LOG_LEVEL_DEBUG;
        LOG_CHANNELOUT.level = LOG_LEVEL_DEBUG;
    }
    void TearDown() override {
        // The levels are global and would otherwise stay at debug for the tests that follow in the
        // same process.
        LOG_GENERAL.level = LOG_LEVEL_INFO;
        LOG_CHANNELOUT.level = LOG_LEVEL_INFO;
        UDPDestinationTest::TearDown();
    }

    // The set answers logins with `answer` ("" stalls) and every other
    // request as a set that took it.
    void answerLogin(const std::string& answer) {
        // The answer is captured by value because the responder outlives this call. The space
        // after the path makes it match the login alone, whatever comes after it in the request.
        set.setResponder([answer](const std::string& request) {
            if (request.rfind("POST /xled/v1/login ", 0) == 0)
                return answer;
            return TestHttpServer::response("200 OK", R"({"code":1000})");
        });
    }

    // The defaults give two full fragments of 900 channels, starting at the first channel.
    std::unique_ptr<TwinklyOutputData> destination(int channelCount = 1800, int startChannel = 1) {
        auto made = makeDestination<TwinklyOutputData>(
            R"({"type": 8, "address": "127.0.0.1", "startChannel": )" + std::to_string(startChannel) +
            R"(, "channelCount": )" + std::to_string(channelCount) + "}");
        // The retry times follow the test's own `now`, so minutes pass without waiting. Time-outs
        // of the HTTP requests still run in real time.
        made->setClock([this] { return now; });
        return made;
    }

    std::vector<Request> requestsSince(size_t mark) {
        std::vector<Request> parsed;
        std::vector<std::string> raw = set.requests();
        for (size_t i = mark; i < raw.size(); ++i)
            parsed.push_back(parseRequest(raw[i]));
        return parsed;
    }
    // Joins path and body with a space, so a request without a body ends in a space, as the verify
    // entry of REAL_TIME does.
    std::vector<std::string> pathsSince(size_t mark) {
        std::vector<std::string> paths;
        for (const Request& request : requestsSince(mark))
            paths.push_back(request.path + " " + request.body);
        return paths;
    }
    // The number of requests so far, which is also the index of the next one;
    // requestsSince(mark()) is therefore empty until another arrives.
    size_t mark() { return set.requests().size(); }

    // The fragments of one frame as datagrams.
    std::vector<std::vector<uint8_t>> fragments(TwinklyOutputData& output) {
        // Composing a frame is what triggers a due login, so calling this, or tokenSent, can add
        // requests and change the token as a side effect.
        std::vector<std::vector<uint8_t>> datagrams;
        for (auto& [key, list] : frame(output)) {
            EXPECT_EQ(key, output.socketAddress.sin_addr.s_addr);
            for (const mmsghdr& message : list) {
                EXPECT_EQ(destinationOf(message), "127.0.0.1:7777");
                EXPECT_EQ(message.msg_len, datagramOf(message).size());
                datagrams.push_back(datagramOf(message));
            }
        }
        return datagrams;
    }
    // The token bytes of the first fragment of one frame.
    std::vector<uint8_t> tokenSent(TwinklyOutputData& output) {
        auto datagrams = fragments(output);
        // De-duplication can leave a frame without datagrams, and there are no token bytes to read
        // then.
        if (datagrams.empty())
            return {};
        return std::vector<uint8_t>(datagrams[0].begin() + 1, datagrams[0].begin() + 9);
    }

    // `count` frames as the output thread prepares and sends them.
    void prepareFrames(TwinklyOutputData& output, uint32_t count) {
        // One message list serves all frames and is cleared before each, so it does not grow over
        // hundreds of thousands of them. The loop itself sends none of the datagrams.
        UDPOutputMessages messages;
        for (uint32_t i = 0; i < count; ++i) {
            messages.clearMessages();
            output.PrepareData(channels.data(), messages);
            output.FrameSent();
        }
    }

    static const std::vector<std::string> REAL_TIME;

    TestHttpServer set;
    // Read once and then fixed until a test adds to it, so any number of frames can fall into the
    // same instant.
    steady_clock::time_point now = steady_clock::now();
};

// What follows a login, in this order. The login is not part of it since its body holds a
// challenge, so tests compare from one request after their mark.
const std::vector<std::string> TwinklyTest::REAL_TIME = { "/xled/v1/verify ", R"(/xled/v1/led/mode {"mode": "rt"})" };

TEST_F(TwinklyTest, FragmentsCarryVersionTokenZerosAndNumberByteForByte) {
    struct Case {
        int channelCount;
        std::vector<int> lengths;
    };
    // A fragment holds up to 900 channels: 1800 fill two exactly without an empty third, 1801
    // leave one channel for a third, and 5 make a single short one.
    const Case cases[] = { { 1800, { 900, 900 } }, { 1801, { 900, 900, 1 } }, { 5, { 5 } } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channelCount);
        auto output = destination(c.channelCount, 11);
        ASSERT_TRUE(output->active) << LogText();
        EXPECT_TRUE(output->IsPingable());
        int first = -1;
        int last = -1;
        output->GetRequiredChannelRange(first, last);
        // Start channels count from 1 and ranges from 0: start 11 gives 10 as the first channel,
        // and with 1800 channels 1809 as the last.
        EXPECT_EQ(first, 10);
        EXPECT_EQ(last, 10 + c.channelCount - 1);

        // No login yet: the token bytes are zero.
        EXPECT_EQ(tokenSent(*output), std::vector<uint8_t>(8, 0));
        output->StartingOutput();
        auto datagrams = fragments(*output);
        ASSERT_EQ(datagrams.size(), c.lengths.size());
        for (size_t i = 0; i < datagrams.size(); ++i) {
            SCOPED_TRACE("fragment " + std::to_string(i));
            std::vector<uint8_t> expected = headerOf(BYTES_A, int(i));
            // Each fragment continues where the one before ended: for 1801 channels they start at
            // 10, 910 and 1810, and the last takes one byte.
            const uint8_t* data = channels.data() + 10 + 900 * i;
            expected.insert(expected.end(), data, data + c.lengths[i]);
            EXPECT_EQ(datagrams[i], expected);
        }
    }
}

TEST_F(TwinklyTest, StartLogsInVerifiesAndAsksForRealTimeThenStopSwitchesOff) {
    auto output = destination();
    output->StartingOutput();
    EXPECT_EQ(output->authToken, TOKEN_A);
    output->StoppingOutput();
    // Stopping empties the token only after the switch-off request, which still has to carry it,
    // as the header check below shows.
    EXPECT_EQ(output->authToken, "");

    std::vector<Request> requests = requestsSince(0);
    ASSERT_EQ(requests.size(), 4u);
    const char* paths[] = { "/xled/v1/login", "/xled/v1/verify", "/xled/v1/led/mode", "/xled/v1/led/mode" };
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].path);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, paths[i]);
        EXPECT_EQ(requests[i].header("Host"), "127.0.0.1");
        EXPECT_EQ(requests[i].header("User-Agent"), std::string("NRP/") + getNRPVersionTriplet());
        // Only the login goes without the token.
        EXPECT_EQ(requests[i].header("X-Auth-Token"), i == 0 ? "-" : TOKEN_A);
        // Only verify goes without a body, so it alone has the general Accept value; the login and
        // both mode requests send JSON.
        bool json = !requests[i].body.empty();
        EXPECT_EQ(requests[i].header("Accept"), json ? "application/json" : "*/*");
        if (json) {
            EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        }
    }

    Json::Value login = LoadJsonFromString(requests[0].body);
    ASSERT_TRUE(login.isObject()) << requests[0].body;
    EXPECT_EQ(login.getMemberNames(), std::vector<std::string>{ "challenge" });
    std::string challenge = login["challenge"].asString();
    // 32 bytes make 11 groups of three, the last one padded, and 11 times 4 is 44 characters.
    // Encoding the decoded bytes again must give the same text, which rules out stray characters
    // or wrong padding.
    EXPECT_EQ(challenge.size(), 44u);
    EXPECT_EQ(base64Decode(challenge).size(), 32u);
    EXPECT_EQ(base64Encode(base64Decode(challenge).data(), 32), challenge);
    EXPECT_EQ(requests[1].body, "");
    // Comparing parsed JSON leaves the spacing of the body open.
    EXPECT_EQ(LoadJsonFromString(requests[2].body), LoadJsonFromString(R"({"mode": "rt"})"));
    EXPECT_EQ(LoadJsonFromString(requests[3].body), LoadJsonFromString(R"({"mode": "off"})"));
}

TEST_F(TwinklyTest, LoginWithoutAUsableTokenGoesOnWithoutTheTokenHeader) {
    struct Case {
        const char* name;
        std::string answer;
    };
    // In the last case the JSON escapes decode to a line break, which would begin a second header
    // line if the token were put into a header. It must be refused like a missing one.
    const Case cases[] = {
        { "no token", TestHttpServer::response("200 OK", R"({"code":1000})") },
        { "refused", TestHttpServer::response("401 Unauthorized", R"({"code":1105})") },
        { "not JSON", TestHttpServer::response("500 Internal Server Error", "<h1>oops</h1>") },
        { "an array", TestHttpServer::response("200 OK", "[1,2]") },
        { "a number", TestHttpServer::response("200 OK", R"({"authentication_token":12345678})") },
        { "empty", loginAnswer("") },
        { "a header of its own", loginAnswer(R"(AQID\r\nX-Evil: 1)") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = destination();
        // A token from an earlier login stays in the fragments.
        output->StartingOutput();
        output->StoppingOutput();
        // The answer changes between stop and start, so the first login has filled the token bytes
        // and just the second one fails.
        answerLogin(c.answer);
        size_t before = mark();
        output->StartingOutput();

        std::vector<Request> requests = requestsSince(before);
        // A failed login at the start does not end the sequence: verify and the mode request still
        // go out, without the token header.
        ASSERT_EQ(requests.size(), 3u);
        for (const Request& request : requests)
            EXPECT_EQ(request.header("X-Auth-Token"), "-") << request.path;
        EXPECT_EQ(pathsSince(before + 1), REAL_TIME);
        EXPECT_EQ(output->authToken, "");
        // The header text and the fragment bytes are kept apart: the text is empty after the stop,
        // while the bytes last until another login replaces them. The clock stands still, so this
        // frame is not due for another login.
        EXPECT_EQ(tokenSent(*output), BYTES_A);
        EXPECT_NE(LogText().find("Twinkly: the login to 127.0.0.1 gave no usable authentication token"),
                  std::string::npos);
        // The next case needs a login that works before its own answer is set.
        answerLogin(loginAnswer(TOKEN_A));
    }
}

TEST_F(TwinklyTest, ShortTokenFillsOnlyItsOwnBytes) {
    auto output = destination(1801);
    output->StartingOutput();
    output->StoppingOutput();
    // Six bytes: 21 22 23 24 25 26.
    answerLogin(loginAnswer("ISIjJCUm"));
    output->StartingOutput();
    EXPECT_EQ(output->authToken, "ISIjJCUm");
    // Only six bytes are decoded from the new token, so the last two places keep 7 and 8 from the
    // first login.
    std::vector<uint8_t> token{ 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 7, 8 };
    auto datagrams = fragments(*output);
    ASSERT_EQ(datagrams.size(), 3u);
    for (size_t i = 0; i < datagrams.size(); ++i)
        EXPECT_EQ(std::vector<uint8_t>(datagrams[i].begin(), datagrams[i].begin() + 12), headerOf(token, int(i)));
    // Verify and the mode request are the last two requests, so index 0 is verify, the first one
    // to carry the new token.
    EXPECT_EQ(requestsSince(mark() - 2)[0].header("X-Auth-Token"), "ISIjJCUm");
}

TEST_F(TwinklyTest, TokenIsRenewedAfter576000PreparedFrames) {
    auto output = destination();
    output->StartingOutput();
    answerLogin(loginAnswer(TOKEN_B));
    size_t before = mark();
    // The limit itself is still within the login's life: after exactly this many frames nothing
    // has been asked for, and the next frame, composed by tokenSent, makes the renewal and already
    // carries the new token.
    prepareFrames(*output, TWINKLY_FRAMES_PER_LOGIN);
    EXPECT_EQ(mark(), before);
    EXPECT_EQ(output->framesSinceLogin, TWINKLY_FRAMES_PER_LOGIN);
    EXPECT_EQ(tokenSent(*output), BYTES_B);

    std::vector<Request> renewal = requestsSince(before);
    ASSERT_EQ(renewal.size(), 3u);
    EXPECT_EQ(renewal[0].path, "/xled/v1/login");
    // The old token opens the renewal; the new one follows it.
    EXPECT_EQ(renewal[0].header("X-Auth-Token"), TOKEN_A);
    EXPECT_EQ(pathsSince(before + 1), REAL_TIME);
    EXPECT_EQ(renewal[1].header("X-Auth-Token"), TOKEN_B);
    EXPECT_EQ(renewal[2].header("X-Auth-Token"), TOKEN_B);
    EXPECT_EQ(output->framesSinceLogin, 0u);
}

TEST_F(TwinklyTest, FailedRenewalIsTriedAgainOnceAMinuteWhileTheOldTokenGoesOut) {
    auto output = destination();
    output->StartingOutput();
    answerLogin(TestHttpServer::response("503 Service Unavailable", ""));
    // Setting the count makes the renewal due at the next frame without preparing all the frames
    // before it.
    output->framesSinceLogin = TWINKLY_FRAMES_PER_LOGIN;
    size_t before = mark();

    // One login is tried, and nothing more while the minute runs.
    EXPECT_EQ(tokenSent(*output), BYTES_A);
    // A failed renewal stops after the login, unlike a failed login at the start, so the set gets
    // no verify or mode request and the old token stays in use.
    EXPECT_EQ(pathsSince(before).size(), 1u);
    // However many frames are prepared, no try is made while the clock stands still: the retry
    // goes by time, not by frames.
    prepareFrames(*output, 500);
    // This is 59 s after the failure, one second short of the retry.
    now += TWINKLY_RENEWAL_RETRY - std::chrono::seconds(1);
    EXPECT_EQ(tokenSent(*output), BYTES_A);
    EXPECT_EQ(pathsSince(before).size(), 1u);
    EXPECT_EQ(output->authToken, TOKEN_A);
    EXPECT_NE(LogText().find("Twinkly: could not renew the login to 127.0.0.1; sending with the old token, next "
                             "try in 60 s"),
              std::string::npos);

    // A minute after the failure the next try, again with the old token.
    now += std::chrono::seconds(1);
    EXPECT_EQ(tokenSent(*output), BYTES_A);
    std::vector<Request> tries = requestsSince(before);
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[1].path, "/xled/v1/login");
    EXPECT_EQ(tries[1].header("X-Auth-Token"), TOKEN_A);

    // Once the set answers again the new token takes over.
    answerLogin(loginAnswer(TOKEN_B));
    now += TWINKLY_RENEWAL_RETRY;
    EXPECT_EQ(tokenSent(*output), BYTES_B);
    // Three logins came after the mark, two failed and one answered, so the real-time requests
    // start at index 3.
    EXPECT_EQ(pathsSince(before + 3), REAL_TIME);
    EXPECT_EQ(output->framesSinceLogin, 0u);
}

// A set that is not up yet when output starts (booting, not on the network)
// gets logins on a back-off while frames go on, not only at the renewal
// hours later; once it answers, its token is used and the asking stops.
TEST_F(TwinklyTest, LoginThatFailedAtStartIsTriedAgainEveryTenSecondsThenEveryMinute) {
    auto output = destination();
    // An old token's frame count must not make a login due at every frame.
    output->framesSinceLogin = TWINKLY_FRAMES_PER_LOGIN;
    answerLogin(TestHttpServer::response("503 Service Unavailable", ""));
    output->StartingOutput();
    // Taken after the start, so the requests of the first failed login are not counted.
    size_t before = mark();
    const steady_clock::time_point start = now;
    // The seconds after the start at which a login was asked for, one frame a second.
    auto loginTimes = [&](int seconds) {
        // Moves the shared clock on by one second after each frame, so calls follow on from each
        // other: 301 frames cover seconds 0 to 300 and the next call begins at 301. Times are
        // always counted from `start`.
        std::vector<int> times;
        for (int second = 0; second < seconds; ++second) {
            size_t was = mark();
            prepareFrames(*output, 1);
            for (const Request& request : requestsSince(was)) {
                if (request.path == "/xled/v1/login")
                    times.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
            }
            now += std::chrono::seconds(1);
        }
        return times;
    };
    // The failure at the start counts as second 0. Six tries follow 10 s apart, up to 60, and from
    // then on they are 60 s apart.
    EXPECT_EQ(loginTimes(301), (std::vector<int>{ 10, 20, 30, 40, 50, 60, 120, 180, 240, 300 }));
    // Ten tries made ten requests, so a failed retry sends the login alone, without verify or
    // mode.
    EXPECT_EQ(pathsSince(before).size(), 10u);
    EXPECT_EQ(output->authToken, "");
    EXPECT_NE(LogText().find("Twinkly: could not log in to 127.0.0.1; next try in 10 s"), std::string::npos);
    EXPECT_NE(LogText().find("Twinkly: could not log in to 127.0.0.1; next try in 60 s"), std::string::npos);

    // The set answers at last: its token goes out and real time is asked for.
    answerLogin(loginAnswer(TOKEN_B));
    size_t answered = mark();
    // The last failure was at 300, so the next try is due at 360 even though the set could have
    // answered earlier.
    EXPECT_EQ(loginTimes(61), std::vector<int>{ 360 });
    EXPECT_EQ(pathsSince(answered + 1), REAL_TIME);
    EXPECT_EQ(output->authToken, TOKEN_B);
    // The login at second 360 sets the count to 0 and the frame at 361 raises it to 1.
    EXPECT_EQ(output->framesSinceLogin, 1u);
    EXPECT_EQ(tokenSent(*output), BYTES_B);
    // Ten more minutes of frames ask for nothing, so a login that works ends the back-off.
    EXPECT_TRUE(loginTimes(600).empty());

    // Stopped, a set without a token is left alone.
    answerLogin(TestHttpServer::response("503 Service Unavailable", ""));
    output->StoppingOutput();
    // Two minutes would be enough for a retry at either interval, so the stop must have ended the
    // back-off as well.
    EXPECT_TRUE(loginTimes(120).empty());
}

TEST_F(TwinklyTest, StalledRenewalHoldsUpOneFrameForTheTimeOutOnly) {
    auto output = destination();
    output->StartingOutput();
    answerLogin("");
    output->framesSinceLogin = TWINKLY_FRAMES_PER_LOGIN;
    size_t before = mark();

    // Measured with the real clock, since the request's time-out does not follow `now`. The lower
    // bound shows that the request really waited for the silent set.
    auto start = steady_clock::now();
    // The frame that was held up still goes out, with the token it had.
    EXPECT_EQ(tokenSent(*output), BYTES_A);
    auto held = steady_clock::now() - start;
    EXPECT_GE(held, std::chrono::seconds(4));
    // Its own 5 s limit, not the 30 s of the short request forms: the bound
    // sits just short of those, so a loaded machine does not reach it.
    EXPECT_LT(held, std::chrono::seconds(25));
    EXPECT_NE(LogText().find("curl_easy_perform() failed: "), std::string::npos);

    // The frames after it make no request.
    prepareFrames(*output, 3);
    // The expected body is read back from the request itself, so what this checks is the path and
    // that there was one request only.
    EXPECT_EQ(pathsSince(before), std::vector<std::string>{ "/xled/v1/login " + requestsSince(before)[0].body });
}

TEST_F(TwinklyTest, TokenNeverReachesTheLog) {
    struct Case {
        const char* name;
        std::string token;
        std::string answer;
    };
    // Both tokens start with the same four characters, and these come before the slash, so one
    // search below finds either token, escaped or not.
    const Case cases[] = {
        { "plain", "c2VjcmV0LXRva2VuLXRleHQ=", loginAnswer("c2VjcmV0LXRva2VuLXRleHQ=") },
        // JSON may escape the slash; the text logged must not hold either form.
        { "escaped slash", "c2Vj/mV0+G9rZW4=",
          TestHttpServer::response("200 OK", R"({"code":1000,"authentication_token":"c2Vj\/mV0+G9rZW4="})") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerLogin(c.answer);
        auto output = destination();
        output->StartingOutput();
        ASSERT_EQ(output->authToken, c.token);
        // Makes the next frame log in again, so the log covers the renewal as well as the start
        // and the stop.
        output->framesSinceLogin = TWINKLY_FRAMES_PER_LOGIN;
        prepareFrames(*output, 1);
        output->StoppingOutput();

        std::string logged = LogText();
        EXPECT_NE(logged.find(R"(POST http://127.0.0.1/xled/v1/login resp: {"authentication_token":"***")"),
                  std::string::npos)
            << logged;
        // An answer that holds no token is logged in full; the masking must not swallow the rest.
        EXPECT_NE(logged.find(R"(POST http://127.0.0.1/xled/v1/led/mode resp: {"code":1000})"), std::string::npos);
        EXPECT_EQ(logged.find("c2Vj"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("X-Auth-Token"), std::string::npos) << logged;
    }
}

TEST_F(TwinklyTest, DeDuplicationSkipsUnchangedFragments) {
    // No login is made here, so the fragment headers stay the same from frame to frame and only
    // channel data can make a fragment differ.
    auto output = makeDestination<TwinklyOutputData>(
        R"({"type": 8, "address": "127.0.0.1", "startChannel": 1, "channelCount": 1801, "deDuplicate": 1})");
    auto numbers = [&] {
        std::vector<int> sent;
        for (const auto& datagram : fragments(*output))
            sent.push_back(datagram[11]);
        // An unchanged frame gives an empty list, a partly changed one just the numbers of the
        // fragments that were queued.
        return sent;
    };
    EXPECT_EQ(numbers(), (std::vector<int>{ 0, 1, 2 }));
    EXPECT_EQ(numbers(), std::vector<int>{});
    EXPECT_EQ(output->skippedFrames, 1);
    // Index 900 is the first channel of fragment 1, which covers 900 to 1799; index 1800 below is
    // the only channel of fragment 2.
    channels[900] ^= 0xFF;
    EXPECT_EQ(numbers(), std::vector<int>{ 1 });
    channels[1800] ^= 0xFF;
    EXPECT_EQ(numbers(), std::vector<int>{ 2 });
    // The count goes up by one for each frame in which something was skipped, not for each
    // fragment: one frame was skipped whole and two in part.
    EXPECT_EQ(output->skippedFrames, 3);
}

TEST_F(TwinklyTest, QueuesNothingWhenItCannotOrNeedNotSend) {
    // No channels is a valid setting: the output stays active and has nothing to queue.
    auto empty = destination(0);
    EXPECT_TRUE(empty->active);
    EXPECT_TRUE(frame(*empty).empty());

    auto output = destination(4);
    expectSilentWhenUnreachableOrInactive(*output);

    struct Case {
        const char* config;
        std::string warning;
    };
    // Each case breaks one limit. Start channel 0 lies before the first channel, 8388000 plus 1800
    // channels runs past the end of the buffer, and 230401 is one channel more than 256 fragments
    // of 900 hold, the most that a one-byte fragment number can tell apart.
    const Case cases[] = {
        { R"({"type": 8, "startChannel": 1, "channelCount": 4, "address": "no-such-host.invalid"})",
          "Could not resolve host name no-such-host.invalid - disabling output" },
        { R"({"type": 8, "startChannel": 0, "channelCount": 4, "address": "127.0.0.1"})",
          "Twinkly output '' to '127.0.0.1': start channel 0 and 4 channels do not lie inside the channel "
          "buffer of 8388608 channels - disabling output" },
        { R"({"type": 8, "startChannel": 8388000, "channelCount": 1800, "address": "127.0.0.1", "description": "t"})",
          "Twinkly output 't' to '127.0.0.1': start channel 8388000 and 1800 channels do not lie inside the "
          "channel buffer of 8388608 channels - disabling output" },
        { R"({"type": 8, "startChannel": 1, "channelCount": -1, "address": "127.0.0.1"})",
          "Twinkly output '' to '127.0.0.1': start channel 1 and -1 channels do not lie inside the channel "
          "buffer of 8388608 channels - disabling output" },
        { R"({"type": 8, "startChannel": 1, "channelCount": 230401, "address": "127.0.0.1"})",
          "Twinkly output '' to '127.0.0.1': 230401 channels need more than 256 fragments - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto refused = makeDestination<TwinklyOutputData>(c.config);
        expectRefused(*refused, c.warning);
    }
}

TEST_F(TwinklyTest, DescribesItself) {
    auto output = makeDestination<TwinklyOutputData>(
        R"({"type": "8", "startChannel": "3", "channelCount": 16, "address": "127.0.0.1", "description": "tree"})");
    // The start channel is given as a string here and still comes out as the number 3, in front of
    // the 16 channels.
    EXPECT_EQ(dumped(*output), "Twinkly: tree   1:3:16:8  127.0.0.1");
    EXPECT_EQ(output->GetOutputTypeString(), "Twinkly");
}

} // namespace
