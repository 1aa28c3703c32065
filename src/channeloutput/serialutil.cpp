// Serial port set-up and frame writing for the serial outputs.

#include "channeloutput/serialutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "channeloutput/channeloutputthread.h"
#include "log.h"
#include "util/GPIOUtils.h"
#include "util/SystemRoot.h"

// Opens and configures serial ports and pushes whole frames through them. An output can turn its
// configured name into a path with SerialDevicePath, open it with SerialOpenOutputPort, which
// wraps SerialOpen, and pass the descriptor to SerialWriteFrame for its frames. SerialOpen leaves
// the port non-blocking, which SerialWriteFrame relies on to keep to its deadline. Set-up failures
// after the open close the descriptor and return -1 with errno kept for the caller.
static_assert(sizeof(termios2) == 44, "struct termios2 must match the kernel's");

speed_t SerialGetBaudRate(int baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 1000000:
        return B1000000;
    default:
        // Also the marker for a rate without a code: SerialOpen sees B38400 with a baud other than
        // 38400, such as 250000, and sets the rate through termios2.
        return B38400;
    }
}

// Closes `fd` after a failed set-up step, keeping that step's errno for the caller.
static int failOpen(int fd, const char* message) {
    // Logging and close may change errno, so it is saved first and restored last.
    int error = errno;
    LogErr(LOG_CHANNELOUT, "%s", message);
    close(fd);
    errno = error;
    return -1;
}

void SerialSetMode(termios& tty, const std::string& mode) {
    // The size is a multi-bit field and the codes are ORed in, so the old bits must go first.
    tty.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    switch (mode[0]) {
    case '5':
        tty.c_cflag |= CS5;
        break;
    case '6':
        tty.c_cflag |= CS6;
        break;
    case '7':
        tty.c_cflag |= CS7;
        break;
    default:
        tty.c_cflag |= CS8;
        break;
    }
    if (mode[1] == 'O')
        tty.c_cflag |= PARENB | PARODD;
    else if (mode[1] == 'E')
        tty.c_cflag |= PARENB;
    if (mode[2] == '2')
        tty.c_cflag |= CSTOPB;
}

int SerialOpen(const std::string& device, int baud, const std::string& mode, bool output) {
    // The UART's transmit pin is switched to the UART on boards that share it
    // with other functions; it stays so whatever happens below.
    std::string signal = (device.size() > 5 ? device.substr(5) : std::string()) + "-tx";
    // /dev/ttyS1 loses its first five characters and gives the signal ttyS1-tx.
    PinCapabilities::getPinByUART(signal).configPin("uart", true);

    speed_t code = SerialGetBaudRate(baud);
    // SerialSetMode indexes three characters without a length check, so other lengths stop here.
    if (mode.size() != 3) {
        LogErr(LOG_CHANNELOUT, "Invalid Serial Port Mode: %s\n", mode.c_str());
        errno = EINVAL;
        return -1;
    }

    // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps the open
    // from waiting for a carrier and later makes writes return EAGAIN when the port is full.
    int fd = open(systemPath(device).c_str(), O_NOCTTY | O_NONBLOCK | (output ? O_RDWR : O_RDONLY));
    if (fd < 0)
        return -1;

    // Only a terminal device is set up as a port: anything else named in a
    // configuration (a file, a FIFO, a link to one) is left alone.
    struct stat info;
    // Checks the opened descriptor, not the path, so the answer is about the very file in use.
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        LogErr(LOG_CHANNELOUT, "%s is not a character device\n", device.c_str());
        close(fd);
        errno = ENOTTY;
        return -1;
    }

    // Further opens of the port fail with EBUSY, except for privileged processes.
    if (ioctl(fd, TIOCEXCL) == -1)
        return failOpen(fd, "Error setting port to exclusive mode\n");

    termios tty;
    if (tcgetattr(fd, &tty) == -1)
        return failOpen(fd, "Error getting port attributes\n");
    if (cfsetispeed(&tty, code) == -1 || cfsetospeed(&tty, code) == -1)
        return failOpen(fd, "Error setting port speed\n");

    cfmakeraw(&tty);
    // No modem control: a USB adapter has no carrier to wait for.
    tty.c_cflag |= CLOCAL | CREAD;
    // Comes after cfmakeraw, which itself sets 8 data bits and no parity and would undo the mode.
    SerialSetMode(tty, mode);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tty) == -1)
        return failOpen(fd, "Error setting port attributes\n");

    if (code == B38400 && baud != 38400) {
        LogInfo(LOG_CHANNELOUT, "Using custom baud rate of %d\n", baud);
        termios2 custom;
        if (ioctl(fd, TCGETS2, &custom) == -1)
            return failOpen(fd, "Error getting termios2 settings\n");
        // The settings just applied are read back, so replacing the speed bits alone keeps the raw
        // mode and framing.
        custom.c_cflag &= ~CBAUD;
        custom.c_cflag |= BOTHER;
        custom.c_ispeed = baud;
        custom.c_ospeed = baud;
        if (ioctl(fd, TCSETS2, &custom) == -1)
            return failOpen(fd, "Error setting custom baud rate\n");
    }
    return fd;
}

int SerialClose(int fd) {
    if (fd < 0)
        return -1;
    // Without this, close could wait for queued bytes to drain.
    tcflush(fd, TCOFLUSH);
    return close(fd);
}

int SerialSendBreak(int fd, int durationUs) {
    ioctl(fd, TIOCSBRK);
    usleep(durationUs);
    ioctl(fd, TIOCCBRK);
    return 0;
}

int SerialResetRTS(int fd) {
    int bits = TIOCM_RTS;
    // TIOCMBIC clears the given bits and leaves the other modem lines alone.
    if (ioctl(fd, TIOCMBIC, &bits) == -1) {
        int error = errno;
        LogErr(LOG_CHANNELOUT, "Error clearing RTS \n");
        errno = error;
        return -1;
    }
    return 0;
}

bool SerialDevicePath(const std::string& name, std::string& path) {
    bool climbs = false;
    // Goes through the name a component at a time, so a/../b is refused while a..b passes.
    for (size_t start = 0; start <= name.size() && !climbs;) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        climbs = name.compare(start, end - start, "..") == 0;
        start = end + 1;
    }
    if (name.empty() || climbs) {
        LogErr(LOG_CHANNELOUT, "Invalid serial device name '%s': it must name a device below /dev\n", name.c_str());
        return false;
    }
    path = "/dev/" + name;
    return true;
}

int SerialOpenOutputPort(const std::string& path, int baud, const std::string& mode) {
    int fd = SerialOpen(path, baud, mode, true);
    if (fd < 0) {
        int error = errno;
        LogErr(LOG_CHANNELOUT, "Error %d opening %s: %s\n", error, path.c_str(), strerror(error));
    }
    return fd;
}

bool SerialWriteFrame(int fd, const unsigned char* data, size_t length, const std::string& path) {
    using Clock = std::chrono::steady_clock;
    // A frame that cannot go out within a frame period is late for its show:
    // better to give up on its rest than to fall further behind.
    Clock::time_point deadline = Clock::now() + std::chrono::microseconds(int(LightDelay));
    size_t written = 0;
    int error = 0;
    while (written < length) {
        ssize_t count = write(fd, data + written, length - written);
        if (count > 0) {
            written += count;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN) {
            error = errno;
            break;
        }
        // Reached when the port has no room. Rounded up, so 0.3 ms left waits 1 ms instead of
        // spinning with a zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd room = { fd, POLLOUT, 0 };
        // A timeout is no error here: the loop tries one more write and gives up if that takes
        // nothing.
        if (poll(&room, 1, int(left)) < 0 && errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (written == length)
        return true;
    if (error)
        LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT, "Error %d writing a frame to %s: %s (%zu of %zu bytes sent)\n",
                   error, path.c_str(), strerror(error), written, length);
    else
        LogLimited(LOG_LEVEL_WARN, LOG_CHANNELOUT, "%s took only %zu of %zu bytes of a frame within a frame period\n",
                   path.c_str(), written, length);
    return false;
}
