#pragma once
// The libcurl handle a URL or dynamic playlist entry keeps for its life.
// Addresses come from playlist files and from fetched documents, so the
// handle speaks only HTTP and HTTPS (redirects included), never raises
// signals on the threads that play entries, and holds an answer to a size
// no playlist document comes near.

#include <cstddef>
#include <string>

class PlaylistTransfer {
public:
    // An answer above this fails its request.
    static constexpr size_t MAX_ANSWER = 1024 * 1024;

    PlaylistTransfer() = default;
    ~PlaylistTransfer();
    PlaylistTransfer(const PlaylistTransfer&) = delete;
    PlaylistTransfer& operator=(const PlaylistTransfer&) = delete;

    // Makes the handle with its write path and limits; false, after
    // logging, when libcurl refuses. The owner adds its own time-outs.
    bool Open();
    // The libcurl easy handle, null before a successful Open.
    void* Handle() const { return m_handle; }

    // Empties the answer and sets the address; false, after logging, when
    // libcurl refuses it.
    bool SetUrl(const std::string& url);
    // Performs the request set up on the handle; libcurl's result code. An
    // answer above MAX_ANSWER ends the request with an error and leaves the
    // answer empty.
    int Perform();

    const std::string& Answer() const { return m_answer; }
    void ClearAnswer() { m_answer.clear(); }

private:
    static size_t WriteData(void* data, size_t size, size_t count, void* self);
    size_t ProcessData(const char* data, size_t size, size_t count);

    void* m_handle = nullptr;
    std::string m_answer;
    bool m_tooLong = false;
};
