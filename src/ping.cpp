// ICMP echo over one process-wide socket: a raw socket when running as the
// superuser, the kernel's unprivileged ICMP datagram socket otherwise.

#include "ping.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t REQUEST_SIZE = 64;
constexpr size_t REPLY_BUFFER_SIZE = 192;
constexpr size_t ICMP_HEADER_SIZE = 8;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ICMP_ECHO_REPLY = 0;

// Held for a whole exchange, socket creation included: callers share one
// socket, and a caller waiting on it could otherwise read and drop the reply
// another caller is waiting for.
std::mutex pingLock;
int pingSocket = -1;
bool pingSocketIsRaw = false;

bool resolveHost(const std::string& host, in_addr& address) {
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        fprintf(stderr, "unknown host %s\n", host.c_str());
        return false;
    }
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

bool openPingSocket() {
    if (pingSocket >= 0)
        return true;
    bool raw = geteuid() == 0;
    int fd = socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        perror("socket");
        return false;
    }
    pingSocket = fd;
    pingSocketIsRaw = raw;
    return true;
}

// RFC 1071; summing the words in memory order gives the sum in that same
// order, so it is stored back without swapping.
uint16_t internetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint16_t word;
        memcpy(&word, data + i, 2);
        sum += word;
    }
    if (length & 1)
        sum += data[length - 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

enum class ReplyMatch { TOO_SHORT, OTHER, MINE };

// The raw socket delivers the IPv4 header in front of the ICMP message and
// every ICMP packet the host receives. The datagram socket delivers only the
// ICMP message, and only replies to its own requests, with the identifier
// replaced by the kernel's own, so there the sequence alone tells them apart.
ReplyMatch matchReply(const uint8_t* packet, size_t length, const uint8_t* request) {
    size_t offset = 0;
    if (pingSocketIsRaw) {
        if (length < 1)
            return ReplyMatch::TOO_SHORT;
        offset = (packet[0] & 0x0F) * 4;
    }
    if (length < offset + ICMP_HEADER_SIZE)
        return ReplyMatch::TOO_SHORT;
    const uint8_t* icmp = packet + offset;
    if (icmp[0] != ICMP_ECHO_REPLY || memcmp(icmp + 6, request + 6, 2) != 0)
        return ReplyMatch::OTHER;
    if (pingSocketIsRaw && memcmp(icmp + 4, request + 4, 2) != 0)
        return ReplyMatch::OTHER;
    return ReplyMatch::MINE;
}

} // namespace

int ping(const std::string& host, int timeoutMs) {
    using namespace std::chrono;

    in_addr address;
    if (!resolveHost(host, address))
        return -1;

    std::lock_guard<std::mutex> lock(pingLock);
    if (!openPingSocket())
        return -1;

    uint8_t request[REQUEST_SIZE] = {};
    request[0] = ICMP_ECHO_REQUEST;
    uint16_t identifier = (uint16_t)getpid();
    memcpy(request + 4, &identifier, 2);
    memcpy(request + 6, reinterpret_cast<const uint8_t*>(&address.s_addr) + 2, 2);
    uint16_t checksum = internetChecksum(request, sizeof(request));
    memcpy(request + 2, &checksum, 2);

    // A reply that arrived after an earlier caller gave up would otherwise be
    // taken for the answer to this request.
    uint8_t reply[REPLY_BUFFER_SIZE];
    while (recv(pingSocket, reply, sizeof(reply), MSG_DONTWAIT) >= 0) {
    }

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = address;
    steady_clock::time_point start = steady_clock::now();
    if (sendto(pingSocket, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) < 0)
        perror("sendto error");

    steady_clock::time_point deadline = start + milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    while (true) {
        // Rounded up, so the wait never ends just before the deadline.
        microseconds left = duration_cast<microseconds>(deadline - steady_clock::now());
        int leftMs = left.count() > 0 ? (int)((left.count() + 999) / 1000) : 0;
        pollfd waitFor{ pingSocket, POLLIN, 0 };
        int ready = poll(&waitFor, 1, leftMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            perror("poll()");
            return -1;
        }
        if (ready == 0)
            return 0;

        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        ssize_t got = recvfrom(pingSocket, reply, sizeof(reply), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            perror("recvfrom error");
            return -1;
        }
        // The sequence holds only the last two bytes of the target's address:
        // a reply from another host may carry the same.
        ReplyMatch match = matchReply(reply, (size_t)got, request);
        if (match == ReplyMatch::MINE && from.sin_addr.s_addr != address.s_addr)
            match = ReplyMatch::OTHER;
        switch (match) {
        case ReplyMatch::TOO_SHORT:
            return -1;
        case ReplyMatch::OTHER:
            continue;
        case ReplyMatch::MINE: {
            int64_t elapsed = duration_cast<microseconds>(steady_clock::now() - start).count();
            return elapsed < 1 ? 1 : (int)elapsed;
        }
        }
    }
}

void pingCloseSocket() {
    std::lock_guard<std::mutex> lock(pingLock);
    if (pingSocket >= 0)
        close(pingSocket);
    pingSocket = -1;
}
