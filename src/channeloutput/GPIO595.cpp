// The plug-in library nrp-co-GPIO595: channels clocked into 74HC595 chains.

#include "channeloutput/GPIO595.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "util/GPIOUtils.h"

// The chip needs the lines steady a moment around each clock edge.
static void settle() {
    timespec left = { 0, 1000 };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static int pinNumber(const PinCapabilities* pin) {
    return pin ? int(pin->kernelGpio) : -1;
}

GPIO595Output::GPIO595Output(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "GPIO595Output::GPIO595Output(%u, %u)\n", startChannel, channelCount);
    // The frame thread composes the next frame while this one is shifted out.
    useDoubleBuffer = 1;
}

GPIO595Output::~GPIO595Output() {
    LogDebug(LOG_CHANNELOUT, "GPIO595Output::~GPIO595Output()\n");
}

int GPIO595Output::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "GPIO595Output::Init()\n");
    ConfigEntry entry(config, "co-other.json", "the GPIO595 output", LOG_CHANNELOUT);
    auto pinOf = [&entry](const char* key) -> const PinCapabilities* {
        if (!entry.has(key))
            return nullptr;
        int gpio = entry.Int(key, -1, 0);
        return gpio < 0 ? nullptr : PinCapabilities::getPinByGPIO(gpio).ptr();
    };
    clockPin = pinOf("clockPin");
    dataPin = pinOf("dataPin");
    latchPin = pinOf("latchPin");
    if (!clockPin || !dataPin || !latchPin) {
        LogErr(LOG_CHANNELOUT, "GPIO595 Invalid Config\n");
        return 0;
    }
    clockPin->configPin("gpio", true);
    dataPin->configPin("gpio", true);
    latchPin->configPin("gpio", true);
    clockPin->setValue(false);
    dataPin->setValue(false);
    latchPin->setValue(true);
    return ThreadedChannelOutput::Init(std::move(config));
}

int GPIO595Output::Close() {
    LogDebug(LOG_CHANNELOUT, "GPIO595Output::Close()\n");
    return ThreadedChannelOutput::Close();
}

int GPIO595Output::RawSendData(unsigned char* channelData) {
    LogDebug(LOG_CHANNELOUT, "GPIO595Output::RawSendData(%p)\n", channelData);
    // The default 50 us of timer slack would stretch each 1 us pause some
    // fifty times: 1,000 channels would take over 100 ms a frame.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    latchPin->setValue(false);
    settle();
    // The last channel goes first, so that channel 0 ends on the first output
    // of the register nearest the data pin.
    for (int i = m_channelCount - 1; i >= 0; i--) {
        dataPin->setValue(channelData[i] != 0);
        clockPin->setValue(true);
        settle();
        clockPin->setValue(false);
        settle();
    }
    latchPin->setValue(true);
    settle();
    return m_channelCount;
}

void GPIO595Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(m_startChannel, m_startChannel + m_channelCount - 1);
}

void GPIO595Output::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "GPIO595Output::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    Clock Pin: %d\n", pinNumber(clockPin));
    LogDebug(LOG_CHANNELOUT, "    Data Pin : %d\n", pinNumber(dataPin));
    LogDebug(LOG_CHANNELOUT, "    Latch Pin: %d\n", pinNumber(latchPin));
    ThreadedChannelOutput::DumpConfig();
}

class GPIO595Plugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    GPIO595Plugin() : NRPPlugins::Plugin("GPIO595") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new GPIO595Output(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new GPIO595Plugin();
}
