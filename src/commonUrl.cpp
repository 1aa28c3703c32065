// Blocking HTTP requests through libcurl for any unit that talks to a web
// server, and two helpers that pull one value out of the page it returned.

#include "common.h"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "version.h"

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool isJsonObjectText(const std::string& body) {
    return !body.empty() && body.front() == '{' && body.back() == '}';
}

// The JSON headers when the body is a JSON object, then `extra`; false when
// the list could not be made whole.
bool requestHeaders(const std::string& body, const std::vector<std::string>& extra, HeaderList& list) {
    std::vector<std::string> headers;
    if (isJsonObjectText(body))
        headers = { "Accept: application/json", "Content-Type: application/json" };
    headers.insert(headers.end(), extra.begin(), extra.end());
    for (const std::string& header : headers) {
        curl_slist* longer = curl_slist_append(list.get(), header.c_str());
        if (!longer)
            return false;
        // The head stays the same once the list has one.
        list.release();
        list.reset(longer);
    }
    return true;
}

// Logs a refused option with libcurl's reason; true when it was refused.
bool optionRefused(CURLcode status, const char* what) {
    if (status == CURLE_OK)
        return false;
    LogErr(LOG_GENERAL, "curl_easy_setopt() Error setting %s: %s\n", what, curl_easy_strerror(status));
    return true;
}

constexpr unsigned int SHORT_FORM_TIMEOUT = 30;
constexpr long CONNECT_TIMEOUT = 2;
// A probe runs on the main loop, which must not stall for long during a show.
constexpr long PROBE_TIMEOUT = 5;
constexpr long PROBE_CONNECT_TIMEOUT = 1;

// Where the authority that starts at `start` ends: at a path, query or
// fragment, or at one of `ends`.
size_t authorityEnd(const std::string& text, size_t start, const char* ends) {
    size_t end = text.find_first_of(ends, start);
    return end == std::string::npos ? text.size() : end;
}

// The last "@" of the authority text[start, end), which ends its user
// information; npos when it has none.
size_t userInfoEnd(const std::string& text, size_t start, size_t end) {
    for (size_t at = end; at > start; at--) {
        if (text[at - 1] == '@')
            return at - 1;
    }
    return std::string::npos;
}

constexpr const char* URL_AUTHORITY_ENDS = "/?#";
// A URL inside a longer text also ends where the text around it goes on.
constexpr const char* TEXT_AUTHORITY_ENDS = "/?#\"' \t\r\n<>()[]{},;|`\\";

} // namespace

std::string urlForLog(const std::string& url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t at = userInfoEnd(url, start, authorityEnd(url, start, URL_AUTHORITY_ENDS));
    if (at == std::string::npos)
        return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

std::string urlsForLog(const std::string& text) {
    // Every authority ends at the latest at the next "://", so even a long
    // text of many URLs is read in one pass.
    std::string masked;
    size_t copied = 0;
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        size_t start = scheme + 3;
        size_t at = userInfoEnd(text, start, authorityEnd(text, start, TEXT_AUTHORITY_ENDS));
        if (at == std::string::npos)
            continue;
        masked.append(text, copied, start - copied);
        masked += "***";
        copied = at;
    }
    if (copied == 0)
        return text;
    masked.append(text, copied, std::string::npos);
    return masked;
}

bool limitToWebProtocols(void* handle) {
    return !optionRefused(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols") &&
           !optionRefused(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "redirect protocols");
}

size_t urlWriteData(void* data, size_t size, size_t count, void* answer) {
    static_cast<std::string*>(answer)->append(static_cast<const char*>(data), size * count);
    return size * count;
}

bool urlHelper(std::string method, const std::string& url, const std::string& body, std::string& answer,
               unsigned int timeout) {
    return urlHelper(std::move(method), url, body, {}, answer, timeout, nullptr);
}

namespace {

// How long a request may take and whom it may reach.
struct RequestLimits {
    long timeout;
    long connectTimeout = CONNECT_TIMEOUT;
    // Device probes: only HTTP and HTTPS, also on redirection, a URL without
    // scheme is HTTP (libcurl would otherwise guess FTP for an "ftp." host),
    // and HTTP/0.9 answers count, since small controllers send them.
    bool deviceProbe = false;
};

// `httpStatus` (when given) receives the answer's status, 0 for HTTP/0.9.
bool performRequest(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& extraHeaders, std::string& answer, const RequestLimits& limits,
                    const std::function<std::string(const std::string&)>& answerForLog, long* httpStatus) {
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    std::string userAgent = std::string("NRP/") + getNRPVersionTriplet();
    answer.clear();
    if (!curl) {
        LogDebug(LOG_GENERAL, "Unable to create curl instance in urlHelper()\n");
        return false;
    }

    CURL* handle = curl.get();
    if (optionRefused(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, urlWriteData), "write callback function") ||
        optionRefused(curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&answer)), "class pointer") ||
        optionRefused(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), "URL"))
        return false;

    HeaderList headers(nullptr, curl_slist_free_all);
    if (!requestHeaders(body, extraHeaders, headers)) {
        LogErr(LOG_GENERAL, "Unable to add the request headers in urlHelper()\n");
        return false;
    }
    if (headers)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if ((method == "POST" || method == "PUT") &&
        optionRefused(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str()), "postfields data"))
        return false;

    // Without NOSIGNAL libcurl times out name lookups with SIGALRM, which is
    // unsafe in a threaded daemon.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, limits.timeout);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connectTimeout);
    if (limits.deviceProbe &&
        (!limitToWebProtocols(handle) ||
         optionRefused(curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, "http"), "default protocol") ||
         optionRefused(curl_easy_setopt(handle, CURLOPT_HTTP09_ALLOWED, 1L), "HTTP/0.9")))
        return false;

    // A DELETE sends no body; its body only chose the headers above.
    if (method == "POST")
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
    else if (method == "PUT" || method == "DELETE")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());

    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
    std::string loggedUrl = urlForLog(url);
    LogDebug(LOG_GENERAL, "Calling %s %s\n", method.c_str(), loggedUrl.c_str());

    CURLcode status = curl_easy_perform(handle);
    if (status != CURLE_OK) {
        LogErr(LOG_GENERAL, "curl_easy_perform() failed: %s\n", curl_easy_strerror(status));
        return false;
    }
    if (httpStatus)
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, httpStatus);
    std::string loggedAnswer = answerForLog ? answerForLog(answer) : answer;
    LogDebug(LOG_GENERAL, "%s %s resp: %s\n", method.c_str(), loggedUrl.c_str(), loggedAnswer.c_str());
    return true;
}

} // namespace

bool urlHelper(std::string method, const std::string& url, const std::string& body,
               const std::vector<std::string>& extraHeaders, std::string& answer, unsigned int timeout,
               const std::function<std::string(const std::string&)>& answerForLog) {
    return performRequest(method, url, body, extraHeaders, answer, RequestLimits{ (long)timeout }, answerForLog,
                          nullptr);
}

bool urlProbe(const std::string& url, std::string& answer) {
    long status = 0;
    if (!performRequest("GET", url, "", {}, answer, RequestLimits{ PROBE_TIMEOUT, PROBE_CONNECT_TIMEOUT, true },
                        nullptr, &status))
        return false;
    if (status == 0 || (status >= 200 && status < 300))
        return true;
    LogDebug(LOG_GENERAL, "GET %s answered with status %ld\n", urlForLog(url).c_str(), status);
    return false;
}

bool urlHelper(std::string method, const std::string& url, std::string& answer, unsigned int timeout) {
    return urlHelper(std::move(method), url, "", answer, timeout);
}

bool urlGet(std::string url, std::string& answer) {
    return urlHelper("GET", url, "", answer, SHORT_FORM_TIMEOUT);
}

bool urlPost(const std::string& url, std::string body, std::string& answer) {
    return urlHelper("POST", url, body, answer, SHORT_FORM_TIMEOUT);
}

bool urlPut(const std::string& url, std::string body, std::string& answer) {
    return urlHelper("PUT", url, body, answer, SHORT_FORM_TIMEOUT);
}

bool urlDelete(const std::string& url, std::string body, std::string& answer) {
    return urlHelper("DELETE", url, body, answer, SHORT_FORM_TIMEOUT);
}

bool urlDelete(std::string url, std::string& answer) {
    return urlHelper("DELETE", url, "", answer, SHORT_FORM_TIMEOUT);
}

std::string getSimpleXMLTag(const std::string& document, const std::string& tag) {
    std::string startTag = "<" + tag + ">";
    std::string endTag = "</" + tag + ">";
    size_t start = document.find(startTag);
    size_t end = document.find(endTag);
    if (start == std::string::npos || end == std::string::npos || end < start + startTag.size())
        return "";
    std::string value = document.substr(start + startTag.size(), end - start - startTag.size());
    TrimWhiteSpace(value);
    return value;
}

std::string getSimpleHTMLTTag(const std::string& document, const std::string& tag, const std::string& startMarker,
                              const std::string& endMarker) {
    size_t restStart = 0;
    if (!tag.empty()) {
        size_t found = document.find(tag);
        if (found == std::string::npos)
            return "";
        restStart = found + tag.size();
    }
    size_t marker = document.find(startMarker, restStart);
    if (marker == std::string::npos || endMarker.empty())
        return "";
    size_t begin = marker + startMarker.size();
    size_t end = document.find(endMarker, begin);
    if (end == std::string::npos) {
        if (!startMarker.empty())
            return "";
        end = document.size();
    }
    std::string value = document.substr(begin, end - begin);
    TrimWhiteSpace(value);
    replaceAll(value, "  ", " ");
    return value;
}
