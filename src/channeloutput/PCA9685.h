#pragma once
// The 16 PWM outputs of a PCA9685, typically hobby servos: each port maps one
// or two channels onto a pulse width between a minimum and a maximum through
// a centre point.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channeloutput/ChannelOutput.h"

class I2CUtils;

class PCA9685Output : public ChannelOutput {
public:
    PCA9685Output(unsigned int startChannel, unsigned int channelCount);
    ~PCA9685Output() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    static constexpr int PORT_COUNT = 16;

private:
    struct PCA9685Port {
        // Pulse widths in PWM counts.
        int min = 1000;
        int max = 2000;
        int center = 1500;
        int dataType = 0;
        int zeroBehavior = 0;
        // The pulse width the chip has; 0xFFFF until the first write.
        uint16_t lastValue = 0;

        // The pulse width for a value of 0; none leaves the port as it is.
        std::optional<int> zeroPulse() const;
        // The pulse width for the port's channels at `channels`.
        std::optional<int> pulseFor(const unsigned char* channels) const;
    };

    // Reads the ports' settings; false after an error line.
    bool readPorts(const Json::Value& list, bool asUsec);
    // Sets the chip's PWM frequency and wakes it.
    void programFrequency();

    std::unique_ptr<I2CUtils> i2c;
    int deviceID = 0;
    std::string device;
    int frequency = 0;
    PCA9685Port ports[PORT_COUNT];
};
