#pragma once
// What the benchmark programs share: shell steps, CPU clocks, percentiles,
// scratch installation roots and the real daemon started from one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

// True when the shell command exits 0.
bool runShell(const std::string& command);

// Seconds of CPU time on `clock` (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID).
double cpuSeconds(clockid_t clock);

// The value below which `fraction` (0 to 1) of `values` lie; `values` is not empty.
double percentile(std::vector<double> values, double fraction);

// A scratch installation root below /var/tmp named after `name`: src/ holding
// nrpcore and the output plug-ins of the build the running program belongs
// to (it lives in <build>/bench), www/ the settings description and
// media_root.txt, and media/ the media folders named. Its path, empty when it
// could not be made; the caller removes it.
std::string makeScratchRoot(const std::string& name, std::initializer_list<const char*> mediaFolders);

// <build>/src/`program` of the build the running program belongs to.
std::string buildProgram(const std::string& program);

// Puts a file at `to`, as a hard link where the file system allows one.
void placeFile(const std::string& from, const std::string& to);

// The settings store takes the media directory from the installation root the
// program runs from, so a benchmark runs again from a scratch root below
// /var/tmp holding its own copy, nrpcore and the output plug-ins (from
// <build>/src), the settings description and the media folders named (below
// media/). `marker` is set in the environment of that run, which tells the
// program it is there; answers its exit status and removes the root.
int runFromScratchRoot(char** argv, const std::string& marker, std::initializer_list<const char*> mediaFolders);

// Starts <root>/src/nrpd -f in a mount namespace of its own with private
// /run, /tmp and /dev/shm, as the integration tests do, and in the network
// namespace at `networkNamespace` (a /proc/<pid>/ns/net path), or this
// program's when it is empty. Its output goes to <root>/daemon.out. Its pid,
// -1 on failure.
pid_t startDaemon(const std::string& root, const std::string& networkNamespace = "");

// True once `text` shows in the log file `log`; false when the daemon ends or
// 30 seconds pass first.
bool waitForLog(const std::string& log, const std::string& text, pid_t daemon);

// Sends command words to the daemon's command socket, which lives in its mount namespace.
bool sendCommand(pid_t daemon, const std::string& words);

// Ends the daemon with SIGTERM, SIGKILL when it is still there 15 seconds later.
void stopDaemon(pid_t daemon);

// Bare UDP sending of E1.31 datagrams with none of the daemon's work, the
// floor an output is measured against: datagram i is a header of its own
// (zeros, for the caller to fill through header(i)) followed by `channels`
// bytes of `data` from i * `channels` on, sent from `local` to `remote` port
// 5568 with sendmmsg, one message per datagram or, with `offload`, one
// segmentation-offload message (UDP_SEGMENT) per `segmentsPerSend` equal
// datagrams, up to 1,024 messages a call.
class BareSender {
public:
    static constexpr size_t HEADER_BYTES = 126;

    BareSender(const char* local, const char* remote, uint8_t* data, int datagrams, int channels, bool offload,
               size_t segmentsPerSend = 64);
    ~BareSender();
    BareSender(const BareSender&) = delete;
    BareSender& operator=(const BareSender&) = delete;

    uint8_t* header(int datagram) { return headers[size_t(datagram)].data(); }
    // Sends every datagram once, without waiting for room in the socket;
    // a call that sends nothing counts in `failures` and ends the round.
    void send();
    int failures = 0;

private:
    union SegmentControl {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
    };

    int fd = -1;
    sockaddr_in destination{};
    std::vector<std::array<uint8_t, HEADER_BYTES>> headers;
    std::vector<iovec> iovecs;
    std::vector<mmsghdr> messages;
    std::vector<SegmentControl> controls;
};
