// The transfer handle of the URL and dynamic entries: its set-up, its capped
// write path and its requests.

#include "PlaylistTransfer.h"

#include <curl/curl.h>

#include "common.h"
#include "log.h"

namespace {

// Logs a refused option; true when it was refused.
bool refused(CURLcode status, const char* what) {
    if (status == CURLE_OK)
        return false;
    LogErr(LOG_PLAYLIST, "curl_easy_setopt() Error %s: %s\n", what, curl_easy_strerror(status));
    return true;
}

} // namespace

PlaylistTransfer::~PlaylistTransfer() {
    if (m_handle)
        curl_easy_cleanup(m_handle);
}

bool PlaylistTransfer::Open() {
    if (m_handle)
        curl_easy_cleanup(m_handle);
    m_handle = curl_easy_init();
    if (!m_handle) {
        LogErr(LOG_PLAYLIST, "Unable to create curl instance\n");
        return false;
    }
    // Entries play on the main loop and on request threads: a time-out must
    // not come as a signal to whichever thread happens to take it.
    return !refused(curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &PlaylistTransfer::WriteData),
                    "setting write callback function") &&
           !refused(curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this), "setting class pointer") &&
           !refused(curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L), "setting no-signal mode") &&
           limitToWebProtocols(m_handle);
}

bool PlaylistTransfer::SetUrl(const std::string& url) {
    m_answer.clear();
    m_tooLong = false;
    return !refused(curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str()), "setting URL");
}

int PlaylistTransfer::Perform() {
    CURLcode status = curl_easy_perform(m_handle);
    if (m_tooLong) {
        LogErr(LOG_PLAYLIST, "Answer is larger than %zu bytes, refusing it\n", MAX_ANSWER);
        m_answer.clear();
    }
    return status;
}

size_t PlaylistTransfer::WriteData(void* data, size_t size, size_t count, void* self) {
    return static_cast<PlaylistTransfer*>(self)->ProcessData(static_cast<const char*>(data), size, count);
}

size_t PlaylistTransfer::ProcessData(const char* data, size_t size, size_t count) {
    size_t length = size * count;
    LogDebug(LOG_PLAYLIST, "ProcessData( %p, %d, %d)\n", data, (int)size, (int)count);
    // Returning less than was given makes libcurl end the transfer.
    if (m_answer.size() + length > MAX_ANSWER) {
        m_tooLong = true;
        return 0;
    }
    m_answer.append(data, length);
    LogDebug(LOG_PLAYLIST, "m_response length: %d\n", (int)m_answer.size());
    return length;
}
