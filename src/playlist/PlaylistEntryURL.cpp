// The URL entry: one GET or POST when it plays, with the answer only logged.

#include "PlaylistEntryURL.h"

#include <curl/curl.h>

#include <algorithm>

#include <json/json.h>

#include "common.h"
#include "log.h"

namespace {

// Init reads the configured texts and sets up one transfer handle with its time-outs, and
// StartPlaying reuses that handle at each play. A play expands the placeholders, sets the address,
// adds a body for POST and then blocks until the transfer ends. Each path out of StartPlaying goes
// through FinishPlay, so the entry is already finished when the call returns. Init has to succeed
// first, because the requests run on the handle it opens.
constexpr long CONNECT_TIMEOUT = 2;
// In seconds and covering the whole transfer, connecting included, so it also bounds how long a
// play holds up its caller.
constexpr long TIMEOUT = 30;
// A longer body is cut to this many bytes.
constexpr size_t MAX_POST_BODY = 4096;

} // namespace

PlaylistEntryURL::PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "url";
    LogDebug(LOG_PLAYLIST, "PlaylistEntryURL::PlaylistEntryURL()\n");
}

PlaylistEntryURL::~PlaylistEntryURL() {
}

int PlaylistEntryURL::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryURL::Init()\n");
    m_method = ConfigText(config["method"]);
    m_url = ConfigText(config["url"]);
    if (config.isMember("data"))
        m_data = ConfigText(config["data"]);

    // Open makes a new handle, so the time-outs must follow it; they then stay set for later
    // plays.
    if (!m_transfer.Open())
        return 0;
    CURLcode status = curl_easy_setopt(m_transfer.Handle(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT);
    if (status != CURLE_OK) {
        LogErr(LOG_PLAYLIST, "curl_easy_setopt() Error setting connect timeout: %s\n", curl_easy_strerror(status));
        return 0;
    }
    status = curl_easy_setopt(m_transfer.Handle(), CURLOPT_TIMEOUT, TIMEOUT);
    if (status != CURLE_OK) {
        LogErr(LOG_PLAYLIST, "curl_easy_setopt() Error setting timeout: %s\n", curl_easy_strerror(status));
        return 0;
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryURL::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryURL::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    std::string url = ReplaceMatches(m_url);
    std::string body = m_data.empty() ? "" : ReplaceMatches(m_data);

    if (!m_transfer.SetUrl(url)) {
        FinishPlay();
        return 0;
    }
    // The match is exact: any other text, "post" included, leaves libcurl's default GET.
    if (m_method == "POST") {
        body.resize(std::min(body.size(), MAX_POST_BODY));
        // The size goes first because COPYPOSTFIELDS copies that many bytes at once; without it
        // libcurl would stop at the first NUL. A 5000-byte body is sent as its first 4096 bytes,
        // an empty one as a POST of length 0.
        CURLcode status = curl_easy_setopt(m_transfer.Handle(), CURLOPT_POSTFIELDSIZE, (long)body.size());
        if (status == CURLE_OK)
            status = curl_easy_setopt(m_transfer.Handle(), CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (status != CURLE_OK) {
            LogErr(LOG_PLAYLIST, "curl_easy_setopt() Error setting post data: %s\n", curl_easy_strerror(status));
            FinishPlay();
            return 0;
        }
    }

    CURLcode status = static_cast<CURLcode>(m_transfer.Perform());
    if (status != CURLE_OK) {
        LogErr(LOG_PLAYLIST, "curl_easy_perform() failed: %s\n", curl_easy_strerror(status));
        FinishPlay();
        return 0;
    }
    LogDebug(LOG_PLAYLIST, "m_resp: %s\n", ShortForLog(m_transfer.Answer(), 4096).c_str());
    // Reached only after a completed exchange; the failure paths call FinishPlay without it.
    PlaylistEntryBase::StartPlaying();
    FinishPlay();
    return 1;
}

int PlaylistEntryURL::Stop() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryURL::Stop()\n");
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryURL::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "URL     : %s\n", urlForLog(m_url).c_str());
    LogDebug(LOG_PLAYLIST, "Method  : %s\n", m_method.c_str());
}

Json::Value PlaylistEntryURL::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["url"] = m_url;
    result["method"] = m_method;
    return result;
}

// The base logs the texts as they are; a URL's user and password stay out
// of the log.
std::string PlaylistEntryURL::ReplaceMatches(std::string text) {
    LogDebug(LOG_PLAYLIST, "In: '%s'\n", urlForLog(text).c_str());
    // Works on a copy, so m_url and m_data keep their placeholders for the next play. With the
    // constructor's type, "a/%t" becomes "a/url".
    replaceAll(text, "%t", m_type);
    LogDebug(LOG_PLAYLIST, "Out: '%s'\n", urlForLog(text).c_str());
    return text;
}
