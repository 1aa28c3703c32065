// The plug-in library nrp-co-GPIO: a channel on a GPIO pin.

#include "channeloutput/GPIO.h"

#include <json/json.h>

#include "Plugin.h"
#include "common.h"
#include "log.h"
#include "util/GPIOUtils.h"

// PWM period in nanoseconds: 100 ns per channel step, so 255 is fully on.
static constexpr int PWM_PERIOD_NS = 25500;
// Tied to the period above: SendData multiplies a 0 to 255 value by this step, so 128 gives 12800
// ns of 25500, about half. Change one constant and the other must follow.
static constexpr int PWM_STEP_NS = 100;

GPIOOutput::GPIOOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(LOG_CHANNELOUT, "GPIOOutput::GPIOOutput(%u, %u)\n", startChannel, channelCount);
}

GPIOOutput::~GPIOOutput() {
    LogDebug(LOG_CHANNELOUT, "GPIOOutput::~GPIOOutput()\n");
}

// Each failure returns 0 before the base class is initialised. SendData uses the pin without a
// null check, so it relies on an Init that got past the lookup.
int GPIOOutput::Init(Json::Value config) {
    LogDebug(LOG_CHANNELOUT, "GPIOOutput::Init()\n");
    ConfigEntry entry(config, "co-other.json", "the GPIO output", LOG_CHANNELOUT);
    int gpio = entry.Int("gpio", 0, 0);
    invertOutput = entry.Int("invert");
    // The older key first, so that the newer one wins when both are there.
    if (entry.has("softPWM"))
        pwm = entry.Int("softPWM");
    if (entry.has("pwm"))
        pwm = entry.Int("pwm");
    // Tested before the pin is looked up, so a bad entry never touches the hardware.
    if (!entry.valid())
        return 0;

    pin = PinCapabilities::getPinByGPIO(gpio).ptr();
    if (!pin) {
        LogErr(LOG_CHANNELOUT, "GPIO Pin not configured\n");
        return 0;
    }
    // Start in the channel's off state.
    if (pwm) {
        if (!pin->supportPWM()) {
            LogErr(LOG_CHANNELOUT, "GPIO Pin does now support PWM\n");
            return 0;
        }
        pin->setupPWM(PWM_PERIOD_NS);
        // Same result as SendData gives for value 0: inverted, (255 - 0) * 100 is the full 25500
        // ns.
        pin->setPWMValue(invertOutput ? PWM_PERIOD_NS : 0);
    } else {
        pin->configPin("gpio", true);
        pin->setValue(invertOutput != 0);
    }
    return ChannelOutput::Init(std::move(config));
}

int GPIOOutput::Close() {
    LogDebug(LOG_CHANNELOUT, "GPIOOutput::Close()\n");
    return ChannelOutput::Close();
}

// Reads the first byte at the pointer without adding the start channel, so the caller must pass a
// pointer to this output's own data.
int GPIOOutput::SendData(unsigned char* channelData) {
    LogExcess(LOG_CHANNELOUT, "GPIOOutput::SendData(%p)\n", channelData);
    int value = channelData[0];
    // Value 64 gives 6400 ns, or 191 * 100 = 19100 ns when inverted. Without PWM there is no
    // threshold: 1 switches the pin just as 255 does.
    if (pwm)
        pin->setPWMValue((invertOutput ? 255 - value : value) * PWM_STEP_NS);
    else
        pin->setValue(invertOutput ? value == 0 : value != 0);
    return m_channelCount;
}

void GPIOOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // Only the first channel drives the pin, however many the entry names.
    addRange(m_startChannel, m_startChannel);
}

void GPIOOutput::DumpConfig() {
    LogDebug(LOG_CHANNELOUT, "GPIOOutput::DumpConfig()\n");
    // Before a successful pin lookup there is no pin to ask, and -1 is printed.
    LogDebug(LOG_CHANNELOUT, "    GPIO Pin       : %d\n", pin ? int(pin->kernelGpio) : -1);
    LogDebug(LOG_CHANNELOUT, "    Inverted Output: %s\n", invertOutput ? "Yes" : "No");
    LogDebug(LOG_CHANNELOUT, "    PWM            : %s\n", pwm ? "Yes" : "No");
    ChannelOutput::DumpConfig();
}

class GPIOPlugin : public NRPPlugins::Plugin, public NRPPlugins::ChannelOutputPlugin {
public:
    GPIOPlugin() : NRPPlugins::Plugin("GPIO") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new GPIOOutput(startChannel, channelCount);
    }
};

// C linkage keeps the symbol name unmangled, so it can be looked up as plain createPlugin.
extern "C" NRPPlugins::Plugin* createPlugin() {
    return new GPIOPlugin();
}
