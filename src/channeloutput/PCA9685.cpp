// The plug-in library nrp-co-PCA9685: channels setting the pulse widths of a
// PCA9685's PWM outputs.

#include "channeloutput/PCA9685.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "util/I2CUtils.h"

static constexpr int MODE1 = 0x00;
static constexpr int PRE_SCALE = 0xFE;
// LEDn_ON_L, LEDn_ON_H, LEDn_OFF_L, LEDn_OFF_H of port n start here, four apart.
static constexpr int LED0_ON_L = 0x06;

static constexpr int MODE1_SLEEP = 0x10;
// Restart, register auto-increment, all-call address, and awake.
static constexpr int MODE1_RUN = 0xA1;

// The prescaler divides the 25 MHz oscillator by 4096 counts; its register
// holds 3 to 255, so the slowest frequency it reaches is 24 Hz.
static constexpr float COUNTS_PER_SECOND = 6103.515625f;
static constexpr int LOWEST_PRESCALE = 3;
static constexpr int LOWEST_FREQUENCY = 24;

// Pulse widths are written as two bytes; their largest value marks a port
// not yet written.
static constexpr uint16_t NOTHING_WRITTEN = 0xFFFF;
static constexpr int LARGEST_PULSE = NOTHING_WRITTEN - 1;

// The middle of the 16-bit value range, where the centre pulse sits.
static constexpr int64_t HALF_RANGE = 32767;

static void waitOneMillisecond() {
    timespec left = { 0, 1000 * 1000 };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Data types 2, 3 and 5 take a low and a high byte; the others one channel.
static int channelsTaken(int dataType) {
    return dataType == 2 || dataType == 3 || dataType == 5 ? 2 : 1;
}

PCA9685Output::PCA9685Output(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "PCA9685Output::PCA9685Output(%u, %u)\n", startChannel, channelCount);
}

PCA9685Output::~PCA9685Output() {
    LogDebug(LOG_CHANNELOUT, "PCA9685Output::~PCA9685Output()\n");
}

int PCA9685Output::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "PCA9685Output::Init(JSON)\n");
    ConfigEntry entry(config, "co-other.json", "the PCA9685 output", LOG_CHANNELOUT);
    deviceID = entry.Int("deviceID", 0, 0, 0x7F);
    device = entry.Text("device");
    frequency = entry.Int("frequency", 0, 0);
    bool asUsec = entry.Int("asUsec") != 0;
    bool hasPorts = entry.has("ports");
    const Json::Value& list = entry.Array("ports");
    if (!entry.valid())
        return 0;
    if (device.empty())
        device = "i2c-1";
    // Only a node of /dev itself: the entry must not reach other files.
    if (device.find('/') != std::string::npos || device == "." || device == "..") {
        LogErr(LOG_CHANNELOUT, "PCA9685 device \"%s\" is not a device name under /dev\n", device.c_str());
        return 0;
    }
    // The prescaler is worked out by dividing by the frequency.
    if (frequency < LOWEST_FREQUENCY) {
        LogErr(LOG_CHANNELOUT, "PCA9685 frequency %d Hz refused: the chip runs at %d Hz or more\n", frequency,
               LOWEST_FREQUENCY);
        return 0;
    }
    if (!hasPorts) {
        LogErr(LOG_CHANNELOUT, "PCA9685 output without \"ports\"\n");
        return 0;
    }
    if (!readPorts(list, asUsec))
        return 0;

    i2c = std::make_unique<I2CUtils>(device, deviceID);
    if (!i2c->isOk()) {
        LogErr(LOG_CHANNELOUT, "Error opening I2C device /dev/%s for PCA9685 output\n", device.c_str());
        return 0;
    }
    programFrequency();
    return ChannelOutput::Init(std::move(config));
}

bool PCA9685Output::readPorts(const Json::Value& list, bool asUsec) {
    static const Json::Value noSettings(Json::objectValue);
    for (int n = 0; n < PORT_COUNT; n++) {
        // Ports the list does not reach read as entries without settings.
        const Json::Value& settings = Json::ArrayIndex(n) < list.size() ? list[n] : noSettings;
        ConfigEntry entry(settings, "co-other.json", "PCA9685 port " + std::to_string(n), LOG_CHANNELOUT);
        PCA9685Port& port = ports[n];
        port.min = entry.Int("min", 0, 0, LARGEST_PULSE);
        port.max = entry.Int("max", 0, 0, LARGEST_PULSE);
        port.center = entry.Int("center", (port.min + port.max) / 2, 0, LARGEST_PULSE);
        port.dataType = entry.Int("dataType");
        port.zeroBehavior = entry.Int("zeroBehavior");
        if (!entry.valid())
            return false;
        if (asUsec) {
            for (int* pulse : { &port.min, &port.max, &port.center }) {
                int64_t counts = int64_t(*pulse) * frequency * 4095 / 1000000;
                if (counts > LARGEST_PULSE) {
                    LogErr(LOG_CHANNELOUT, "PCA9685 port %d: %d us at %d Hz does not fit a pulse width\n", n,
                           *pulse, frequency);
                    return false;
                }
                *pulse = int(counts);
            }
        }
        port.lastValue = NOTHING_WRITTEN;
    }
    return true;
}

void PCA9685Output::programFrequency() {
    // A failed read leaves the mode bits clear rather than all set.
    int mode = std::max(i2c->readByteData(MODE1), 0);
    // The prescaler only takes a value while the oscillator sleeps.
    i2c->writeByteData(MODE1, (mode & 0x6F) | MODE1_SLEEP);
    int prescale = int(COUNTS_PER_SECOND / float(frequency) + 0.5f);
    i2c->writeByteData(PRE_SCALE, std::max(prescale, LOWEST_PRESCALE));
    i2c->writeByteData(MODE1, mode);
    // The oscillator needs 500 us to settle before the restart.
    waitOneMillisecond();
    i2c->writeByteData(MODE1, (mode & 0xEF) | MODE1_RUN);
    waitOneMillisecond();
    i2c->readByteData(MODE1);
    i2c->readByteData(PRE_SCALE);
}

int PCA9685Output::Close() {
    LogDebug(LOG_CHANNELOUT, "PCA9685Output::Close()\n");
    return ChannelOutput::Close();
}

std::optional<int> PCA9685Output::PCA9685Port::zeroPulse() const {
    switch (zeroBehavior) {
    case 0:
        return std::nullopt;
    case 2:
        return center;
    case 3:
        return 0;
    default:
        return min;
    }
}

std::optional<int> PCA9685Output::PCA9685Port::pulseFor(const unsigned char* channels) const {
    int64_t value = 0;
    bool reversed = false;
    switch (dataType) {
    case 1:
        reversed = true;
        value = channels[0] * 256;
        break;
    case 3:
        reversed = true;
        [[fallthrough]];
    case 2:
    case 5:
        value = channels[0] + channels[1] * 256;
        break;
    case 4:
        value = channels[0];
        break;
    default:
        value = channels[0] * 256;
        break;
    }
    if (value == 0 && zeroBehavior != 1)
        return zeroPulse();
    if (reversed) {
        value = 65535 - value;
        if (value == 0)
            return zeroPulse();
    }
    int64_t pulse = value <= HALF_RANGE - 1 ? min + value * (center - min) / HALF_RANGE
                                            : center + (value - HALF_RANGE) * (max - center) / HALF_RANGE;
    return int(std::max<int64_t>(std::min<int64_t>(pulse, max), min));
}

int PCA9685Output::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "PCA9685Output::SendData(%p)\n", channelData);
    int channel = 0;
    for (int n = 0; n < PORT_COUNT && channel < m_channelCount; n++) {
        PCA9685Port& port = ports[n];
        int taken = channelsTaken(port.dataType);
        // A port whose high byte lies past the output's block gets no value.
        if (channel + taken > m_channelCount)
            break;
        std::optional<int> pulse = port.pulseFor(channelData + channel);
        channel += taken;
        if (!pulse || *pulse == port.lastValue)
            continue;
        // On at count 0, off at the pulse width.
        const uint8_t block[4] = { 0, 0, uint8_t(*pulse & 0xFF), uint8_t(*pulse >> 8) };
        i2c->writeBlockData(LED0_ON_L + 4 * n, block, 4);
        port.lastValue = uint16_t(*pulse);
    }
    return m_channelCount;
}

void PCA9685Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(m_startChannel, m_startChannel + m_channelCount - 1);
}

void PCA9685Output::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "PCA9685Outputs::DumpConfig()\n");
    LogDebug(LOG_CHANNELOUT, "    deviceID: %X\n", unsigned(deviceID));
    LogDebug(LOG_CHANNELOUT, "    Frequency: %d\n", frequency);
    for (int n = 0; n < PORT_COUNT; n++) {
        LogDebug(LOG_CHANNELOUT, "    Port %d:    Min:    %d\n", n, ports[n].min);
        LogDebug(LOG_CHANNELOUT, "                Center: %d\n", ports[n].center);
        LogDebug(LOG_CHANNELOUT, "                Max:    %d\n", ports[n].max);
        LogDebug(LOG_CHANNELOUT, "                DataType: %d\n", ports[n].dataType);
        LogDebug(LOG_CHANNELOUT, "                ZeroType: %d\n", ports[n].zeroBehavior);
    }
    ChannelOutput::DumpConfig();
}

class PCA9685Plugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    PCA9685Plugin() : NRPPlugins::Plugin("PCA9685") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new PCA9685Output(startChannel, channelCount);
    }
};

extern "C" NRPPlugins::Plugin* createPlugin() {
    return new PCA9685Plugin();
}
