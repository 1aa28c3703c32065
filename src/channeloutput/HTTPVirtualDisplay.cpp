// The plug-in library nrp-co-HTTPVirtualDisplay: the virtual display served
// to web browsers as an endless server-sent event stream, and its plug-in.

#include "channeloutput/HTTPVirtualDisplay.h"

#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <system_error>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "version.h"

namespace {

// Streams to each connected browser the lights whose colour changed in the frame. For every frame
// PrepData compares the lights with the colours last sent and builds one text event, which
// SendData wraps as an HTTP chunk and queues on each connection. One thread accepts viewers and
// gives them the response header; another drains their input, sends what their sockets refused
// earlier and drops closed ones. These threads and the output calls share the connection list
// under m_connectionLock, while m_sendAll asks for a full picture and m_wakeFd interrupts the
// second thread's poll. PrepData must run before SendData, which sends whatever event was built
// last.
const char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

// Where a 6-bit value's character sorts among the alphabet's bytes: "+" and
// "/" (62, 63) come before the digits, the rest keep their order.
uint32_t SortKey(uint8_t value) {
    // Adding 2 modulo 64 rotates the order: 62 ("+") becomes 0, 63 ("/") becomes 1, 0 ("0")
    // becomes 2 and 61 ("z") becomes 63.
    return (value + 2u) & 63u;
}

// Writes a position as base-64 digits, high digit first: two per coordinate while x is at most
// 4094, otherwise three. For example x = 100, y = 50 gives 1, 36, 0, 50, which is "1a0o". The
// alphabet has no ":", ";" or "|", so those can separate positions and colour groups.
void AppendLocation(std::string& out, int x, int y) {
    // The mask keeps only the low six bits, so the calls below just divide to bring the wanted
    // digit down.
    auto put = [&out](int value) { out.push_back(ALPHABET[value & 63]); };
    if (x <= 4094) {
        put(x / 64);
        put(x);
        put(y / 64);
        put(y);
    } else {
        put(x / 4096);
        put(x / 64);
        put(x);
        put(y / 4096);
        put(y / 64);
        put(y);
    }
}

} // namespace

HTTPVirtualDisplayOutput::HTTPVirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount)
    : VirtualDisplayBaseOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "HTTPVirtualDisplayOutput::HTTPVirtualDisplayOutput(%u, %u)\n", startChannel,
             channelCount);
}

// The order matters: the threads use the listening socket, the wake descriptor and the
// connections, so both are joined before anything is closed. Every step also copes with an Init
// that failed halfway, where descriptors may still be -1 and threads not started.
HTTPVirtualDisplayOutput::~HTTPVirtualDisplayOutput() {
    LogDebug(LOG_CHANNELOUT, "HTTPVirtualDisplayOutput::~HTTPVirtualDisplayOutput()\n");
    Close();
    // Cleared before Wake(), so the select thread finds it false once its poll returns. The
    // connection thread is not woken; its poll times out within 100 ms.
    m_running = false;
    Wake();
    if (m_connectionThread.joinable())
        m_connectionThread.join();
    if (m_selectThread.joinable())
        m_selectThread.join();
    {
        std::lock_guard<std::mutex> lock(m_connectionLock);
        while (!m_connections.empty()) {
            close(m_connections.back().fd);
            m_connections.pop_back();
        }
    }
    if (m_listenSocket >= 0)
        close(m_listenSocket);
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

// Returns 0 at the first step that fails and closes nothing itself: the members keep what was
// opened and the destructor releases it.
int HTTPVirtualDisplayOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "HTTPVirtualDisplayOutput::Init()\n");
    if (!VirtualDisplayBaseOutput::Init(config))
        return 0;
    ConfigEntry entry(config, "the HTTP virtual display output", "its configuration", LOG_CHANNELOUT);
    m_port = entry.Int("port", m_port, 1, 65535);
    if (!entry.valid())
        return 0;

    // The display takes the map's preview size: map coordinates are display
    // coordinates. Its buffer holds the colours last sent, all black at the
    // start, so no background is drawn into it.
    m_width = -1;
    m_height = -1;
    m_backgroundFilename.clear();
    if (!InitializePixelMap()) {
        LogErr(LOG_CHANNELOUT, "Error, unable to initialize pixel map\n");
        return 0;
    }

    // Non-blocking, because a connection reported by poll can be gone before accept4 runs; a
    // blocking accept would then hang the thread, and the destructor's join with it.
    m_listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenSocket < 0) {
        LogErr(LOG_CHANNELOUT, "Could not create socket: %s\n", strerror(errno));
        return 0;
    }
    int on = 1;
    // Has to be set before bind, which is where the kernel checks whether the port may be shared.
    if (setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0) {
        LogErr(LOG_CHANNELOUT, "Error turning on SO_REUSEPORT; %s\n", strerror(errno));
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    if (bind(m_listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        LogErr(LOG_CHANNELOUT, "Could not bind socket: %s\n", strerror(errno));
        return 0;
    }
    if (listen(m_listenSocket, 5) < 0) {
        LogErr(LOG_CHANNELOUT, "Could not listen on socket: %s\n", strerror(errno));
        return 0;
    }
    // Non-blocking, so reading or writing the counter can't hold up a thread.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        LogErr(LOG_CHANNELOUT, "Could not create the viewers' wake-up descriptor: %s\n", strerror(errno));
        return 0;
    }

    // The threads start last because their loops use the listening socket and the wake descriptor
    // at once.
    try {
        m_connectionThread = std::thread([this] {
            LogDebug(LOG_CHANNELOUT, "Started ConnectionThread()\n");
            ConnectionThread();
        });
        m_selectThread = std::thread([this] {
            LogDebug(LOG_CHANNELOUT, "Started SelectThread()\n");
            SelectThread();
        });
    } catch (const std::system_error& error) {
        LogErr(LOG_CHANNELOUT, "Could not start the HTTP virtual display's threads: %s\n", threadErrorText(error));
        return 0; // the destructor stops the one that started
    }
    return 1;
}

// Viewers, threads and sockets outlive this call; the destructor takes them down.
int HTTPVirtualDisplayOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "HTTPVirtualDisplayOutput::Close()\n");
    return ChannelOutput::Close();
}

size_t HTTPVirtualDisplayOutput::connectionCount() {
    // The two threads add and remove viewers at any time, so even the size is read under the lock.
    std::lock_guard<std::mutex> lock(m_connectionLock);
    return m_connections.size();
}

// This goes out as it is, ahead of the first chunk; its closing blank line ends the headers, and
// from there on the body is made of the chunks SendData frames.
std::string HTTPVirtualDisplayOutput::ResponseHeader() const {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::ostringstream date;
    // The classic locale keeps the day and month names in English whatever locale the process
    // uses.
    date.imbue(std::locale::classic());
    date << std::put_time(&local, "%a %b %d %H:%M:%S %Z %Y");
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream;charset=UTF-8\r\nTransfer-Encoding: chunked\r\n"
           "Connection: close\r\nDate: " +
           date.str() + "\r\nServer: nrpd\r\nX-Powered-By: NRP/" + getNRPVersion() +
           "\r\nCache-Control: no-cache, private\r\nAccess-Control-Allow-Origin: *\r\n"
           "Access-Control-Allow-Credentials: true\r\n\r\n";
}

// Adds one to the eventfd counter, which stays readable until SelectThread reads it. A wake-up
// sent before poll begins is therefore not lost, and several in a row merge into one. The check
// covers an Init that failed before the descriptor existed.
void HTTPVirtualDisplayOutput::Wake() {
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t written = write(m_wakeFd, &one, sizeof(one));
        (void)written; // a full counter already wakes the thread
    }
}

// Sends from the front of the queue until it is empty or the socket is full. If 600 bytes of a
// 1000-byte chunk are taken, `sent` becomes 600 and the next call offers the remaining 400, so the
// stream continues at the right byte.
bool HTTPVirtualDisplayOutput::Flush(Connection& connection) {
    while (!connection.pending.empty()) {
        const std::string& chunk = connection.pending.front();
        // MSG_NOSIGNAL: a viewer gone away must not end the daemon with SIGPIPE.
        ssize_t n = send(connection.fd, chunk.data() + connection.sent, chunk.size() - connection.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full socket isn't a failure: the rest stays queued until SelectThread sees POLLOUT
            // or the next chunk is delivered.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        connection.sent += size_t(n);
        connection.written += uint64_t(n);
        if (connection.sent == chunk.size()) {
            connection.pending.pop_front();
            connection.sent = 0;
        }
    }
    return true;
}

// Touches only the connection it is given, which lets ConnectionThread use it on one not yet
// listed. On false, `why` is set and closing the descriptor is left to the caller.
bool HTTPVirtualDisplayOutput::Deliver(Connection& connection, const std::string& chunk, const char*& why) {
    // Tested before queueing, so at most 32 chunks wait; the viewer is given up when another
    // arrives while 32 are still unsent.
    if (connection.pending.size() >= MAX_QUEUED_CHUNKS) {
        why = "it fell behind";
        return false;
    }
    // Queued behind older chunks even if the socket has room, since sending it directly could
    // place it in the middle of a half-sent chunk.
    connection.pending.push_back(chunk);
    if (!Flush(connection)) {
        why = "writing to it failed";
        return false;
    }
    return true;
}

// Not a pure query: each call records the progress it sees. With 5000 bytes written and 2000
// unacknowledged, 3000 were taken; if the next look also gives 3000, movedAt stays and the stall
// time grows. Time therefore counts from the last look that saw movement.
HTTPVirtualDisplayOutput::Clock::duration HTTPVirtualDisplayOutput::StalledFor(Connection& connection,
                                                                              Clock::time_point now) {
    // What the kernel still holds unacknowledged: a viewer that does not
    // read leaves it there once its own buffer is full, long before our
    // queue grows.
    int unsent = 0;
    if (ioctl(connection.fd, SIOCOUTQ, &unsent) != 0 || unsent < 0)
        unsent = 0;
    // The min keeps the unsigned subtraction from wrapping below zero.
    uint64_t taken = connection.written - std::min<uint64_t>(connection.written, uint64_t(unsent));
    // A viewer with nothing waiting restarts its clock at every look, so a still picture never
    // makes it count as stalled.
    if ((connection.pending.empty() && unsent == 0) || taken != connection.taken) {
        connection.taken = taken;
        connection.movedAt = now;
    }
    return now - connection.movedAt;
}

// Erasing shifts later viewers down one index and invalidates references from this one on, so
// callers must not use their index or reference for the closed viewer afterwards.
void HTTPVirtualDisplayOutput::CloseConnection(size_t index, const char* why) {
    LogDebug(LOG_CHANNELOUT, "Closing socket %d, connection %d: %s\n", m_connections[index].fd, int(index), why);
    close(m_connections[index].fd);
    m_connections.erase(m_connections.begin() + long(index));
}

void HTTPVirtualDisplayOutput::CloseStalledConnections() {
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < m_connections.size();) {
        // The index advances only past viewers that are kept; after a close the next viewer has
        // moved into slot i.
        if (StalledFor(m_connections[i], now) < STALL_LIMIT) {
            i++;
            continue;
        }
        const char* why = "it stopped taking data";
        LogLimited(LOG_LEVEL_WARN, LOG_CHANNELOUT, "HTTP virtual display: closing the viewer on socket %d: %s\n",
                   m_connections[i].fd, why);
        CloseConnection(i, why);
    }
}

bool HTTPVirtualDisplayOutput::CloseLongestStalled() {
    Clock::time_point now = Clock::now();
    // The list's size stands for "none found".
    size_t longest = m_connections.size();
    // Starting from the threshold means that only viewers stalled for at least STALLED_AFTER
    // qualify. With stalls of 0.5, 3 and 2 seconds, the second viewer is closed.
    Clock::duration longestFor = Clock::duration(STALLED_AFTER);
    for (size_t i = 0; i < m_connections.size(); i++) {
        Clock::duration stalled = StalledFor(m_connections[i], now);
        if (stalled >= longestFor) {
            longest = i;
            longestFor = stalled;
        }
    }
    if (longest == m_connections.size())
        return false;
    const char* why = "it stalled and a new viewer needs its place";
    LogLimited(LOG_LEVEL_WARN, LOG_CHANNELOUT, "HTTP virtual display: closing the viewer on socket %d: %s\n",
               m_connections[longest].fd, why);
    CloseConnection(longest, why);
    return true;
}

void HTTPVirtualDisplayOutput::ConnectionThread() {
    while (m_running) {
        // Waiting on the socket instead of sleeping: a viewer is taken at
        // once, and the wait still ends often enough to see m_running.
        pollfd listening{ m_listenSocket, POLLIN, 0 };
        // Covers both a timeout and a failed poll; either way m_running is looked at again.
        if (poll(&listening, 1, 100) <= 0)
            continue;
        int fd = accept4(m_listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT, "HTTP virtual display: accept() failed: %s\n",
                           strerror(errno));
                // Out of descriptors the socket stays readable: do not spin on it.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        // Held until the viewer is listed, so no frame can be delivered between the header and the
        // listing.
        std::lock_guard<std::mutex> lock(m_connectionLock);
        // When all places are taken, a stalled viewer is closed to make room; the newcomer is
        // refused only if none has stalled.
        if (m_connections.size() >= MAX_CONNECTIONS && !CloseLongestStalled()) {
            LogLimited(LOG_LEVEL_WARN, LOG_CHANNELOUT,
                       "HTTP virtual display: %zu viewers are already connected; turning another away\n",
                       m_connections.size());
            close(fd);
            continue;
        }
        Connection connection;
        connection.fd = fd;
        // Descriptor numbers are reused by the system, so SelectThread recognises viewers by this
        // rising number instead.
        connection.id = ++m_lastConnectionId;
        connection.movedAt = Clock::now();
        const char* why = nullptr;
        // Delivered before the viewer is listed, so the header precedes any event in its queue.
        if (!Deliver(connection, ResponseHeader(), why)) {
            LogDebug(LOG_CHANNELOUT, "Closing new socket %d: %s\n", fd, why);
            close(fd);
            continue;
        }
        m_connections.push_back(std::move(connection));
        // After the viewer is listed, so the frame that takes the flag reaches it.
        m_sendAll = true;
        // Makes the select thread rebuild its poll set with the new socket instead of finishing a
        // wait of up to a second.
        Wake();
    }
}

// Each round copies the descriptors under the lock, polls without it so that frames and new
// viewers aren't held up, then takes the lock again to act on the results.
void HTTPVirtualDisplayOutput::SelectThread() {
    std::vector<pollfd> watched;
    std::vector<uint64_t> ids;
    char discard[1024];
    while (m_running) {
        watched.clear();
        ids.clear();
        // Slot 0 is the wake descriptor, so the viewer in watched[w] has its id in ids[w - 1].
        watched.push_back({ m_wakeFd, POLLIN, 0 });
        {
            std::lock_guard<std::mutex> lock(m_connectionLock);
            for (const Connection& connection : m_connections) {
                // POLLOUT is added only while something is queued; an idle socket is normally
                // writable and would make poll return at once, over and over.
                short events = POLLIN;
                if (!connection.pending.empty())
                    events |= POLLOUT;
                watched.push_back({ connection.fd, events, 0 });
                ids.push_back(connection.id);
            }
        }
        // The one-second limit keeps the stall check running when neither viewers nor frames cause
        // any activity.
        int ready = poll(watched.data(), watched.size(), 1000);
        if (ready < 0) {
            if (errno != EINTR) {
                LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT, "Main poll() failed: %s\n", strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        if (ready > 0 && watched[0].revents) {
            uint64_t count;
            // Reading resets the counter to zero; left unread, it would make every later poll
            // return immediately.
            ssize_t got = read(m_wakeFd, &count, sizeof(count));
            (void)got;
        }

        std::lock_guard<std::mutex> lock(m_connectionLock);
        for (size_t w = watched.size() - 1; w >= 1; w--) {
            if (!watched[w].revents)
                continue;
            // The list may have changed while polling: find the viewer by its id.
            auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                      [&](const Connection& c) { return c.id == ids[w - 1]; });
            if (found == m_connections.end())
                continue;
            size_t index = size_t(found - m_connections.begin());
            Connection& connection = *found;
            // Hang-ups and errors also go through recv, whose result tells a closed connection
            // from a failed one.
            if (watched[w].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(connection.fd, discard, sizeof(discard), MSG_DONTWAIT);
                // The request is dropped without being parsed, so every viewer gets the same
                // stream. Input beyond 1024 bytes keeps the socket readable for the next round.
                if (n > 0) {
                    LogDebug(LOG_CHANNELOUT, "Data read from socket %d, connection %d \n", connection.fd, int(index));
                } else if (n == 0) {
                    CloseConnection(index, "the viewer closed it");
                    // The reference is invalid after the close, so the POLLOUT step below must be
                    // skipped.
                    continue;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    LogDebug(LOG_CHANNELOUT, "Read failed for socket %d, connection %d: %s\n", connection.fd,
                             int(index), strerror(errno));
                    CloseConnection(index, "reading from it failed");
                    continue;
                }
            }
            if ((watched[w].revents & POLLOUT) && !Flush(connection))
                CloseConnection(index, "writing to it failed");
        }
        // Also when no frame comes: a still picture sends nothing.
        CloseStalledConnections();
    }
}

void HTTPVirtualDisplayOutput::PrepData(unsigned char* channelData) {
    // One numbering for the whole process: every viewer of any such output
    // sees rising identifiers.
    static int id = 0;
    LogExcess(LOG_CHANNELOUT, "HTTPVirtualDisplayOutput::PrepData(%p)\n", channelData);
    {
        std::lock_guard<std::mutex> lock(m_connectionLock);
        // Without viewers nothing is built, and no old event waits for a new one.
        if (m_connections.empty()) {
            m_message.clear();
            return;
        }
    }
    // Zero is black, which is also a new viewer's starting picture, so after the reset only lit
    // lights differ and are sent. The exchange clears the flag in the same step, so a viewer
    // arriving during the build sets it again for the next frame.
    if (m_sendAll.exchange(false))
        std::fill(m_virtualDisplay.begin(), m_virtualDisplay.end(), 0);

    uint8_t* sent = m_virtualDisplay.data();
    m_changed.clear();
    for (size_t i = 0; i < m_pixels.size(); i++) {
        const virtualDisplayPixel& pixel = m_pixels[i];
        uint8_t r, g, b;
        LightColour(pixel, channelData, r, g, b);
        // Six bits fit one character of the alphabet: 255 becomes 63 and 200 becomes 50. A change
        // that stays within the same step of four is not sent.
        r >>= 2;
        g >>= 2;
        b >>= 2;
        if (sent[pixel.redOffset] == r && sent[pixel.greenOffset] == g && sent[pixel.blueOffset] == b)
            continue;
        sent[pixel.redOffset] = r;
        sent[pixel.greenOffset] = g;
        sent[pixel.blueOffset] = b;
        // Packs the three sort keys into 18 bits with red on top. Full red (63, 0, 0) has keys 1,
        // 2, 2 and gives 4096 + 128 + 2 = 4226.
        m_changed.emplace_back((SortKey(r) << 12) | (SortKey(g) << 6) | SortKey(b), uint32_t(i));
    }

    // Cleared even if nothing changed, otherwise SendData would repeat the previous event.
    m_message.clear();
    if (!m_changed.empty()) {
        // Groups in the byte order of their colour codes, lights of a group in list order.
        std::sort(m_changed.begin(), m_changed.end());
        m_message.append("id: ").append(std::to_string(id)).append("\r\nevent: message\r\ndata: ");
        int groups = 0;
        // No 18-bit key can equal this, so the first light opens a group.
        uint32_t group = UINT32_MAX;
        for (const auto& [key, index] : m_changed) {
            const virtualDisplayPixel& pixel = m_pixels[index];
            if (key != group) {
                if (groups++)
                    m_message.push_back('|');
                group = key;
                // Read from the buffer because the key holds rotated values. A full red group
                // starts with "/00:", its positions follow separated by ";", and "|" starts the
                // next group.
                m_message.push_back(ALPHABET[sent[pixel.redOffset]]);
                m_message.push_back(ALPHABET[sent[pixel.greenOffset]]);
                m_message.push_back(ALPHABET[sent[pixel.blueOffset]]);
                m_message.push_back(':');
            } else {
                m_message.push_back(';');
            }
            // Flips the vertical axis: a light at y = 0 is sent with m_previewHeight.
            AppendLocation(m_message, pixel.x, m_previewHeight - pixel.y);
        }
        // The blank line tells the browser that the event is complete.
        m_message.append("\r\n\r\n");
        LogExcess(LOG_CHANNELOUT, "PixelsChanged: %d, Colors: %d, Data Size: %d\n", int(m_changed.size()), groups,
                  int(m_message.size()));
    }
    // Counts each frame prepared while there are viewers, even if no light changed, so the
    // identifiers sent can have gaps.
    id++;
}

int HTTPVirtualDisplayOutput::SendData(unsigned char*) {
    if (m_message.empty())
        return m_channelCount;
    char length[16];
    // A chunk starts with its size in hexadecimal, not counting the line break after the data: a
    // 26-byte event gets "1a".
    snprintf(length, sizeof(length), "%zx\r\n", m_message.size());
    m_chunk.assign(length).append(m_message).append("\r\n");

    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m_connectionLock);
        for (size_t i = 0; i < m_connections.size();) {
            const char* why = nullptr;
            // A viewer that fails is removed without advancing i, and the others still get the
            // chunk.
            if (!Deliver(m_connections[i], m_chunk, why)) {
                LogLimited(LOG_LEVEL_WARN, LOG_CHANNELOUT,
                           "HTTP virtual display: closing the viewer on socket %d: %s\n", m_connections[i].fd, why);
                CloseConnection(i, why);
                continue;
            }
            waiting = waiting || !m_connections[i].pending.empty();
            i++;
        }
        CloseStalledConnections();
    }
    // The select thread sends the rest when the sockets can take it.
    if (waiting)
        Wake();
    return m_channelCount;
}

class HTTPVirtualDisplayPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    HTTPVirtualDisplayPlugin() : NRPPlugins::Plugin("HTTPVirtualDisplay") {}

    // The new object belongs to the caller; the plug-in keeps no pointer to it.
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new HTTPVirtualDisplayOutput(startChannel, channelCount);
    }
};

// C linkage keeps the symbol name unmangled, so it can be looked up by name in the loaded library.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new HTTPVirtualDisplayPlugin();
}
