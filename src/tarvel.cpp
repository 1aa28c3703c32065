// The product family's boards on SPI port 0. A machine without the SPI port
// has no board; where the port exists, boards are not probed yet, and their
// configuration datagrams are only logged.

#include "tarvel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"

static const char* const SPI_PORT_0 = "/dev/spidev0.0";

int DetectTarvelHardware(int configure) {
    int fd = open(SPI_PORT_0, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LogErr(LOG_CHANNELOUT, "Unable to set SPI speed to detect hardware\n");
        return 0;
    }
    close(fd);
    return 0;
}

void ProcessTarvelPacket(int socket, const sockaddr_in& sender, in_addr_t local, const uint8_t* data,
                         size_t length) {
    char from[INET_ADDRSTRLEN] = "";
    char at[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sender.sin_addr, from, sizeof(from));
    in_addr localAddress{ local };
    inet_ntop(AF_INET, &localAddress, at, sizeof(at));
    LogDebug(LOG_CHANNELOUT, "ProcessTarvelPacket(%s:%d, %zu bytes at %s, first byte 0x%02X)\n", from,
             (int)ntohs(sender.sin_port), length, at, length ? data[0] : 0);
}
