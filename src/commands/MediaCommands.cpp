// Volume commands and the "URL" command with its non-blocking result.

#include "commands/MediaCommands.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"

namespace {

// A command fetching from a host that does not answer must not hold a
// command entry for long: it polls until the request is done.
constexpr long URL_CONNECT_TIMEOUT_SECONDS = 2;
constexpr long URL_TIMEOUT_SECONDS = 30;
// How long a dropped, unfinished request may still run.
constexpr auto URL_FINISH_WAIT = std::chrono::seconds(1);

} // namespace

VolumeCommand::VolumeCommand(const std::string& commandName, const std::string& commandDescription, int min,
                             int max, const std::string& defaultValue, int direction)
    : Command(commandName, commandDescription), m_direction(direction) {
    args.push_back(RangeArg("volume", "int", "Volume", defaultValue, min, max));
}

std::unique_ptr<Command::Result> VolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return NotFound();
    // A text that is no number ("loud") would read as 0 and mute the show.
    std::optional<int> value = NumberArg(args, 0);
    if (!value)
        return BadIntArg(args, 0);
    // Out-of-range volumes are clamped, not refused; the sum is taken wide so
    // that no argument can overflow it.
    long long target = m_direction == 0 ? *value : getVolume() + static_cast<long long>(m_direction) * *value;
    setVolume(static_cast<int>(std::clamp(target, 0LL, 100LL)));
    return std::make_unique<Result>("Volume Set");
}

SetVolumeCommand::SetVolumeCommand()
    : VolumeCommand("Volume Set", "Sets the volume to the specific value. (0 - 100)", 0, 100, "70", 0) {
    args[0].adjustable = true;
    args[0].adjustableGetValueURL = "api/nrpd/volume?simple=true";
}

AdjustVolumeCommand::AdjustVolumeCommand()
    : VolumeCommand("Volume Adjust", "Adjust volume either up or down by the given amount. (-100 - 100)", -100, 100,
                    "0", 1) {
}

IncreaseVolumeCommand::IncreaseVolumeCommand()
    : VolumeCommand("Volume Increase", "Increases the volume by the given amount (0 - 100)", 0, 100, "0", 1) {
}

DecreaseVolumeCommand::DecreaseVolumeCommand()
    : VolumeCommand("Volume Decrease", "Decreases the volume by the given amount (0 - 100)", 0, 100, "0", -1) {
}

CURLResult::CURLResult(const std::vector<std::string>& args) : Result("") {
    const std::string& url = args.at(0);
    LogDebug(LOG_COMMAND, "URL: \"%s\"\n", urlForLog(url).c_str());
    std::string method = args.size() > 1 && !args[1].empty() ? args[1] : "GET";
    std::string data = args.size() > 2 ? args[2] : "";

    m_easy = curl_easy_init();
    bool ready = m_easy && curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                 curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, urlWriteData) == CURLE_OK &&
                 curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_result) == CURLE_OK &&
                 limitToWebProtocols(m_easy) &&
                 curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT, URL_CONNECT_TIMEOUT_SECONDS) == CURLE_OK &&
                 curl_easy_setopt(m_easy, CURLOPT_TIMEOUT, URL_TIMEOUT_SECONDS) == CURLE_OK &&
                 // Name resolution must not raise signals in the daemon's threads.
                 curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Only this exact text posts; "post" and the rest send a plain GET.
    if (ready && method == "POST") {
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        ready = curl_easy_setopt(m_easy, CURLOPT_COPYPOSTFIELDS, data.c_str()) == CURLE_OK;
    }
    m_multi = curl_multi_init();
    ready = ready && m_multi && curl_multi_add_handle(m_multi, m_easy) == CURLM_OK;
    if (!ready)
        release();
}

CURLResult::~CURLResult() {
    if (!isError() && !m_done) {
        auto deadline = std::chrono::steady_clock::now() + URL_FINISH_WAIT;
        while (!step() && std::chrono::steady_clock::now() < deadline) {
            // Wakes early when the transfer's sockets have something to do.
            if (curl_multi_poll(m_multi, nullptr, 0, 1, nullptr) != CURLM_OK)
                break;
        }
    }
    release();
}

bool CURLResult::isDone() {
    return step();
}

bool CURLResult::isError() {
    return !m_easy || !m_multi;
}

bool CURLResult::step() {
    if (isError() || m_done)
        return true;
    int running = 0;
    if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
        release();
        return true;
    }
    if (running)
        return false;
    int queued = 0;
    CURLMsg* message = curl_multi_info_read(m_multi, &queued);
    if (!message || message->msg != CURLMSG_DONE)
        return false;
    // The transfer's own outcome does not matter: a refused connection or an
    // error page is an answer, with whatever body arrived.
    char* type = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        m_contentType = type;
    m_done = true;
    return true;
}

void CURLResult::release() {
    if (m_multi && m_easy)
        curl_multi_remove_handle(m_multi, m_easy);
    if (m_multi)
        curl_multi_cleanup(m_multi);
    if (m_easy)
        curl_easy_cleanup(m_easy);
    m_multi = nullptr;
    m_easy = nullptr;
}

URLCommand::URLCommand() : Command("URL") {
    args.push_back(Arg("name", "string", "URL"));
    CommandArg method = Arg("method", "string", "Method", "", "GET");
    method.contents = { "GET", "POST" };
    args.push_back(method);
    args.push_back(Arg("data", "string", "Post Data"));
}

std::unique_ptr<Command::Result> URLCommand::run(const std::vector<std::string>& args) {
    if (args.empty())
        return std::make_unique<ErrorResult>("URL: no address given");
    return std::make_unique<CURLResult>(args);
}

void AddMediaCommands(CommandManager& manager) {
    manager.addCommand(new SetVolumeCommand());
    manager.addCommand(new AdjustVolumeCommand());
    manager.addCommand(new IncreaseVolumeCommand());
    manager.addCommand(new DecreaseVolumeCommand());
    manager.addCommand(new URLCommand());
}
