#pragma once
// The virtual display for web browsers: a small TCP server of its own that
// streams, as server-sent events, the lights whose colour changed in each
// frame, grouped by colour in a compact text code.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channeloutput/VirtualDisplayBase.h"

class HTTPVirtualDisplayOutput : public VirtualDisplayBaseOutput {
public:
    // More viewers are turned away: each costs a queue and a descriptor.
    static constexpr size_t MAX_CONNECTIONS = 32;
    // A viewer this many frames behind is closed rather than waited for, so
    // no browser holds up the output thread or fills the memory.
    static constexpr size_t MAX_QUEUED_CHUNKS = 32;
    // A viewer whose data has not moved for this long (nothing it was sent,
    // in our queue or the socket's, was taken) has stalled: a new viewer
    // may take its place when all are in use.
    static constexpr std::chrono::seconds STALLED_AFTER{ 1 };
    // A stalled viewer is closed after this long, so viewers that never
    // read do not hold their places until the queue limit closes them.
    static constexpr std::chrono::seconds STALL_LIMIT{ 5 };

    HTTPVirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount);
    ~HTTPVirtualDisplayOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;

    // Accepts viewers and writes them the response header.
    void ConnectionThread();
    // Reads and drops what viewers send, finds closed ones and sends what
    // their sockets could not take at once.
    void SelectThread();

    // The event PrepData made for the frame; empty when no light changed.
    const std::string& message() const { return m_message; }
    size_t connectionCount();

private:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        int fd = -1;
        uint64_t id = 0;
        // Whole chunks not yet sent; `sent` bytes of the first are gone.
        std::deque<std::string> pending;
        size_t sent = 0;
        // Bytes handed to the socket, and of those the ones the viewer's
        // side had taken when last looked at.
        uint64_t written = 0;
        uint64_t taken = 0;
        // When its data last moved, or it had none waiting.
        Clock::time_point movedAt;
    };

    std::string ResponseHeader() const;
    // Sends what the socket takes now; false when the connection failed.
    static bool Flush(Connection& connection);
    // Queues a chunk and sends what it can; false when the viewer must go.
    bool Deliver(Connection& connection, const std::string& chunk, const char*& why);
    // How long the connection's data has not moved, as of `now`.
    static Clock::duration StalledFor(Connection& connection, Clock::time_point now);
    // With the connection lock held.
    void CloseConnection(size_t index, const char* why);
    // Closes, with a rate-limited warning, each viewer stalled past STALL_LIMIT.
    void CloseStalledConnections();
    // Closes the viewer stalled longest, when one has stalled; false if none.
    bool CloseLongestStalled();
    // Makes the select thread look at the connections again.
    void Wake();

    int m_port = 32328;
    int m_listenSocket = -1;
    int m_wakeFd = -1;
    std::string m_message;
    std::string m_chunk;
    std::atomic<bool> m_running{ true };
    // Set for each new viewer; PrepData takes it at the start of a frame and
    // sends every lit light again, so the new viewer sees the whole picture.
    std::atomic<bool> m_sendAll{ false };
    std::thread m_connectionThread;
    std::thread m_selectThread;
    std::mutex m_connectionLock;
    std::vector<Connection> m_connections;
    uint64_t m_lastConnectionId = 0;
    // (colour sort key, light index) of the lights changed in this frame.
    std::vector<std::pair<uint32_t, uint32_t>> m_changed;
};
