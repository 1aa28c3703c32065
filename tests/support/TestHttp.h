#pragma once
// A small HTTP client for tests of HTTP servers: whole requests through
// libcurl, and raw TCP connections for clients that misbehave.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

struct HttpAnswer {
    long status = 0; // 0 when the transfer failed
    std::string contentType;
    std::string body;
    std::string error;
};

namespace testhttp {

inline size_t appendBody(char* data, size_t size, size_t count, void* answer) {
    static_cast<std::string*>(answer)->append(data, size * count);
    return size * count;
}

struct ChunkedSource {
    const std::string* body;
    size_t sent = 0;
};

// Hands out the body in pieces of at most 1000 bytes, so it goes as several chunks.
inline size_t readChunk(char* buffer, size_t size, size_t count, void* source) {
    auto* chunked = static_cast<ChunkedSource*>(source);
    size_t length = std::min({ size * count, chunked->body->size() - chunked->sent, size_t(1000) });
    chunked->body->copy(buffer, length, chunked->sent);
    chunked->sent += length;
    return length;
}

} // namespace testhttp

// One request on a fresh connection, given up after 10 s. A body is sent with
// a Content-Length, or in chunks without one when `chunked` is set.
inline HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string* body = nullptr,
                              bool chunked = false) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) {
        answer.error = "curl_easy_init failed";
        return answer;
    }
    curl_slist* headers = nullptr;
    testhttp::ChunkedSource source{ body };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, testhttp::appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    // Bodies go at once, without waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    if (body && chunked) {
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, testhttp::readChunk);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    } else if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        answer.contentType = type ? type : "";
    } else {
        answer.error = curl_easy_strerror(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

inline HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string& body,
                              bool chunked = false) {
    return httpRequest(method, url, &body, chunked);
}

// A TCP connection to 127.0.0.1; -1 when it cannot be made (errno tells why).
inline int connectToLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
