// The plug-in library nrp-co-GenericSPI: the output's channels clocked out of
// a spidev chip select on the output's own thread.

#include "channeloutput/GenericSPI.h"

#include <json/json.h>

#include <algorithm>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "util/SPIUtils.h"

namespace {
// The slowest and fastest clocks the SPI controllers take.
constexpr long long MIN_SPEED = 1500;
constexpr long long MAX_SPEED = 48000000;
} // namespace

GenericSPIOutput::GenericSPIOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "GenericSPIOutput::GenericSPIOutput(%u, %u)\n", startChannel, channelCount);
    // The sender copies each frame: the live buffer changes under a transfer
    // while the next frame is composed.
    useDoubleBuffer = 1;
}

GenericSPIOutput::~GenericSPIOutput() {
    LogDebug(LOG_CHANNELOUT, "GenericSPIOutput::~GenericSPIOutput()\n");
}

int GenericSPIOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "GenericSPIOutput::Init()\n");
    ConfigEntry entry(config, "co-other.json", "the generic SPI output", LOG_CHANNELOUT);
    std::string device = entry.Text("device");
    bool hasSpeed = entry.has("speed");
    // kHz in the file.
    int kHz = entry.Int("speed", 0);
    if (!entry.valid())
        return 0;
    if (device == "spidev0.0")
        port = 0;
    else if (device == "spidev0.1")
        port = 1;
    if (hasSpeed)
        speed = int(std::clamp(kHz * 1000LL, MIN_SPEED, MAX_SPEED));
    if (port == -1) {
        LogErr(LOG_CHANNELOUT, "Invalid Config for SPI.  Invalid port.\n");
        return 0;
    }
    LogDebug(LOG_CHANNELOUT, "Using SPI Port %d\n", port);
    spi = std::make_unique<SPIUtils>(port, speed);
    if (!spi->isOk()) {
        LogErr(LOG_CHANNELOUT, "Unable to open SPI device\n");
        spi.reset();
        return 0;
    }
    return ThreadedChannelOutput::Init(std::move(config));
}

int GenericSPIOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "GenericSPIOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

void GenericSPIOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int first = static_cast<int>(m_startChannel);
    addRange(first, first + m_channelCount - 1);
}

void GenericSPIOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "GenericSPIOutput::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    port    : %d\n", port);
    ThreadedChannelOutput::DumpConfig();
}

int GenericSPIOutput::RawSendData(unsigned char* channelData) {
    LogDebug(LOG_CHANNELOUT, "GenericSPIOutput::RawSendData(%p)\n", (void*)channelData);
    if (!spi)
        return 0;
    // A failed transfer loses this frame only; the next one is sent as usual.
    spi->xfer(channelData, nullptr, m_channelCount);
    return m_channelCount;
}

class GenericSPIPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    GenericSPIPlugin() : NRPPlugins::Plugin("GenericSPI") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new GenericSPIOutput(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new GenericSPIPlugin();
}
