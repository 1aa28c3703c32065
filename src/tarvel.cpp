// The product family's boards on SPI port 0. A machine without the SPI port
// has no board; where the port exists, boards are not probed yet.

#include "tarvel.h"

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
