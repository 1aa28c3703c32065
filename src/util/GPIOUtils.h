#pragma once
// Pins by name, GPIO number or UART signal: the machine's GPIO chips and the
// board's own pin table behind one process-wide registry.

#include <string>

// A board's pin table.
class PinCapabilitiesProvider {
public:
    virtual ~PinCapabilitiesProvider() = default;

    virtual void Init() = 0;
};

// The provider of a board without a pin table of its own.
class NoPinCapabilitiesProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
};

class PinCapabilities {
public:
    // Makes `provider` the board's pin table for the rest of the process; the
    // registry owns it from now on (null: a board without one). `processName`
    // labels the GPIO line requests.
    static void InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider);
};
