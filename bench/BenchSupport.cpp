// Shell steps, CPU clocks, percentiles, scratch installation roots and the daemons started from them.

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

// system() answers a wait status, or -1 when no child could be made, so 0 means that the shell ran
// and the command succeeded.
bool runShell(const std::string& command) {
    return system(command.c_str()) == 0;
}

double cpuSeconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    // Nearest rank, counted from 1 and turned into an index: for 10 values, 0.5 gives ceil(5) - 1
    // = 4, the fifth smallest, and 0.95 gives ceil(9.5) - 1 = 9, the largest.
    size_t index = std::min(values.size() - 1, size_t(std::ceil(fraction * values.size())) - 1);
    return values[index];
}

namespace {

// The program lives in <build>/bench, the installation's files in <build>/src and <build>/www.
fs::path buildDir() {
    // The link names the running binary whatever the working directory or argv[0]. In the copy
    // that runFromScratchRoot starts, the same two steps up lead to the scratch root.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

} // namespace

std::string buildProgram(const std::string& program) {
    return (buildDir() / "src" / program).string();
}

// nrpcore is tens of megabytes in a sanitizer build: a link where the file
// system allows one.
void placeFile(const std::string& from, const std::string& to) {
    // With an error code a refused link, as between two file systems, does not throw and the copy
    // follows; a failing copy does throw. A linked file shares its content with the build's, so
    // writing to it in place would change both.
    std::error_code linkError;
    fs::create_hard_link(from, to, linkError);
    if (linkError)
        fs::copy_file(from, to);
}

std::string makeScratchRoot(const std::string& name, std::initializer_list<const char*> mediaFolders) {
    std::string pattern = "/var/tmp/nrp_" + name + ".XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so `pattern` holds the real path from
    // here on.
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        return "";
    }
    fs::path root = pattern;
    for (const char* dir : { "src", "www", "media" })
        fs::create_directories(root / dir);
    for (const char* folder : mediaFolders)
        fs::create_directories(root / "media" / folder);
    std::ofstream(root / "www" / "media_root.txt") << (root / "media").string() << "\n";
    fs::path build = buildDir();
    // Settings the benchmark sets must be known to the settings description.
    placeFile(build / "www" / "settings.json", root / "www" / "settings.json");
    // nrpcore and the output plug-ins are found beside the program, as in <build>/src.
    for (const auto& entry : fs::directory_iterator(build / "src")) {
        if (entry.path().extension() == ".so")
            placeFile(entry.path(), root / "src" / entry.path().filename());
    }
    return root.string();
}

int runFromScratchRoot(char** argv, const std::string& marker, std::initializer_list<const char*> mediaFolders) {
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path root = makeScratchRoot(self.filename().string(), mediaFolders);
    if (root.empty())
        return 1;
    placeFile(self, root / "src" / self.filename());
    // Set before the fork so that the child inherits it through execv.
    setenv(marker.c_str(), root.c_str(), 1);
    // Stays 1 when the fork fails or a signal ends the child, as neither yields an exit status.
    int status = 1;
    pid_t child = fork();
    if (child == 0) {
        execv((root / "src" / self.filename()).c_str(), argv);
        perror("execv");
        // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which
        // would otherwise run or be written twice.
        _exit(127);
    }
    int waitStatus = 0;
    if (child > 0 && waitpid(child, &waitStatus, 0) == child && WIFEXITED(waitStatus))
        status = WEXITSTATUS(waitStatus);
    // The parent stayed behind for this: the root can go only once the program running from it has
    // ended.
    fs::remove_all(root);
    return status;
}

pid_t startDaemon(const std::string& root, const std::string& networkNamespace) {
    // Another thread may hold the allocator's lock at the fork: the child allocates nothing.
    std::string output = root + "/daemon.out";
    std::string program = root + "/src/nrpd";
    pid_t child = fork();
    // The parent leaves here with the pid or -1. Set-up errors in the child show only later, as
    // exit status 126, or 127 when the program could not be executed.
    if (child != 0)
        return child;
    bool made = true;
    if (!networkNamespace.empty()) {
        int ns = ::open(networkNamespace.c_str(), O_RDONLY | O_CLOEXEC);
        made = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    }
    // A new mount namespace can still share mount events with the old one. Making the whole tree
    // private first keeps the tmpfs mounts below from appearing over the host's own /run, /tmp and
    // /dev/shm.
    made = made && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const char* dir : { "/run", "/tmp", "/dev/shm" })
        made = made && mount("none", dir, "tmpfs", 0, nullptr) == 0;
    // The fresh tmpfs is empty, so the directory that sendCommand's socket path lies in has to be
    // made again.
    made = made && mkdir("/run/nrpd", 0755) == 0;
    // Opened after the mounts, so the root must not lie below a directory they cover; /var/tmp,
    // where makeScratchRoot puts it, stays visible.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!made || out < 0)
        _exit(126);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execl(program.c_str(), program.c_str(), "-f", nullptr);
    _exit(127);
}

bool waitForLog(const std::string& log, const std::string& text, pid_t daemon) {
    auto deadline = BenchClock::now() + 30s;
    while (BenchClock::now() < deadline) {
        // The whole file is read again on each pass, so text written before the call counts too,
        // and a log that does not exist yet just reads as empty.
        std::ifstream in(log);
        std::stringstream content;
        content << in.rdbuf();
        if (content.str().find(text) != std::string::npos)
            return true;
        // This also collects the exit status, after which the pid no longer names the daemon.
        if (waitpid(daemon, nullptr, WNOHANG) == daemon)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool sendCommand(pid_t daemon, const std::string& words) {
    std::string mountNamespace = "/proc/" + std::to_string(daemon) + "/ns/mnt";
    // Only the child enters the daemon's mount namespace: the caller keeps its own, and setns
    // refuses a mount namespace to a process with several threads, which a fresh fork never has.
    pid_t child = fork();
    if (child == 0) {
        int ns = ::open(mountNamespace.c_str(), O_RDONLY);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        strcpy(to.sun_path, "/run/nrpd/NRPD");
        // The socket path is looked up during sendto, so setns has to come first. Success means
        // the datagram was queued, not that the daemon acted on it.
        bool sent = ns >= 0 && setns(ns, CLONE_NEWNS) == 0 && fd >= 0 &&
                    sendto(fd, words.data(), words.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                        ssize_t(words.size());
        _exit(sent ? 0 : 1);
    }
    int status = 1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void stopDaemon(pid_t daemon) {
    kill(daemon, SIGTERM);
    auto deadline = BenchClock::now() + 15s;
    while (BenchClock::now() < deadline) {
        if (waitpid(daemon, nullptr, WNOHANG) == daemon)
            return;
        std::this_thread::sleep_for(50ms);
    }
    kill(daemon, SIGKILL);
    // May block, since SIGKILL cannot be caught; the wait also leaves no zombie.
    waitpid(daemon, nullptr, 0);
}

// ---- bare sending ---------------------------------------------------------

BareSender::BareSender(const char* local, const char* remote, uint8_t* data, int datagrams, int channels,
                       bool offload, size_t segmentsPerSend)
    : headers(size_t(datagrams)), iovecs(2 * size_t(datagrams)) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, local, &from.sin_addr);
    // Port 0 lets the kernel choose the source port; only the source address is fixed.
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    destination.sin_family = AF_INET;
    destination.sin_port = htons(5568);
    inet_pton(AF_INET, remote, &destination.sin_addr);
    size_t count = size_t(datagrams);
    for (size_t i = 0; i < count; ++i) {
        // Two entries per datagram, header then payload. They point into `headers` and the
        // caller's `data`, so neither may move while the sender lives, and later changes to the
        // bytes go out with the next send().
        iovecs[2 * i] = { headers[i].data(), HEADER_BYTES };
        iovecs[2 * i + 1] = { data + i * size_t(channels), size_t(channels) };
    }
    size_t perMessage = offload ? std::max<size_t>(segmentsPerSend, 1) : 1;
    // Rounded up: 2,000 datagrams at 64 a message make 32 messages, the last with 2,000 - 31 * 64
    // = 16 segments.
    size_t messageCount = (count + perMessage - 1) / perMessage;
    messages.resize(messageCount);
    controls.resize(messageCount);
    for (size_t m = 0; m < messageCount; ++m) {
        size_t first = m * perMessage;
        size_t segments = std::min(perMessage, count - first);
        msghdr& header = messages[m].msg_hdr;
        // The messages hold pointers into this object's own members, which is why it cannot be
        // copied.
        header.msg_name = &destination;
        header.msg_namelen = sizeof(destination);
        header.msg_iov = &iovecs[2 * first];
        header.msg_iovlen = 2 * segments;
        if (segments < 2)
            continue;
        SegmentControl& control = controls[m];
        control.header.cmsg_level = SOL_UDP;
        control.header.cmsg_type = UDP_SEGMENT;
        control.header.cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The kernel cuts the message every `size` bytes, so each cut must fall on a header: 126 +
        // 512 = 638 for 512 channels. A full message of 64 such segments is 40,832 bytes and has
        // to stay below UDP's 64 KiB limit.
        uint16_t size = uint16_t(HEADER_BYTES + size_t(channels));
        memcpy(CMSG_DATA(&control.header), &size, sizeof(size));
        header.msg_control = control.bytes;
        header.msg_controllen = sizeof(control.bytes);
    }
}

BareSender::~BareSender() {
    close(fd);
}

void BareSender::send() {
    for (size_t from = 0; from < messages.size();) {
        unsigned int count = static_cast<unsigned int>(std::min<size_t>(1024, messages.size() - from));
        // May take fewer messages than offered, so the loop goes on from the first one not sent.
        // With offload one message stands for several datagrams.
        int sent = sendmmsg(fd, messages.data() + from, count, MSG_DONTWAIT);
        if (sent <= 0) {
            failures++;
            break;
        }
        from += size_t(sent);
    }
}
