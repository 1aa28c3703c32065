#pragma once
// Serial ports for the outputs that drive controllers on a UART or a USB
// serial adapter: opening in raw mode at standard or custom rates, break and
// RTS control, and the pieces every serial output shares (the device path
// taken from its configuration, writing a whole frame).

#include <termios.h>

#include <cstddef>
#include <string>

// The kernel's struct termios2 (TCGETS2/TCSETS2), which carries a rate in
// baud; <asm/termbits.h> defines it but cannot be included beside <termios.h>.
struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
#ifndef BOTHER
// The c_cflag speed code that means "the rate is in c_ispeed/c_ospeed".
#define BOTHER 0010000
#endif

// The terminal speed code of a rate in baud; B38400 for a rate without one.
speed_t SerialGetBaudRate(int baud);
// Sets the character size, parity and stop bits of `settings` from a
// three-character mode text.
void SerialSetMode(termios& settings, const std::string& mode);
// Opens `device` (a path below /dev, found below the system root) raw,
// exclusive and non-blocking at `baud` with the three-character `mode`
// ("8N1": data bits, parity N/O/E, stop bits), read-write when `output`.
// Returns the descriptor, or -1 with errno set and, for anything after the
// open itself, an error line.
int SerialOpen(const std::string& device, int baud, const std::string& mode, bool output = true);
// Drops output not yet sent and closes; -1 for a negative descriptor.
int SerialClose(int fd);
// Holds the line in break for `durationUs` microseconds; errors are ignored.
int SerialSendBreak(int fd, int durationUs);
// Clears the RTS line; 0, or -1 after an error line.
int SerialResetRTS(int fd);

// "/dev/" + the device name of an output's configuration in `path`; false,
// after an error line, for a name that is empty or has a ".." component
// (it would leave /dev).
bool SerialDevicePath(const std::string& name, std::string& path);
// SerialOpen read-write for an output; a failure logs "Error %d opening %s: %s".
int SerialOpenOutputPort(const std::string& path, int baud, const std::string& mode);
// Writes a whole frame to a non-blocking port, waiting for room as the port
// drains, for at most about one frame period. False when the frame could not
// be written whole (a rate-limited line names `path`); the caller goes on
// with its next frame.
bool SerialWriteFrame(int fd, const unsigned char* data, size_t length, const std::string& path);
