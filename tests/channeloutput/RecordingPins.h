#pragma once
// A pin table of a test's own: its pins record every call made on them, in
// order and across threads, so a test reads back exactly what an output did
// to its pins.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "util/GPIOUtils.h"

struct PinCall {
    int gpio;
    // "config <mode> out|in", "set", "setupPWM" or "pwm".
    std::string what;
    int value = 0;

    bool operator==(const PinCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PinCall& call) {
    return out << "{" << call.gpio << " " << call.what << " " << call.value << "}";
}

class RecordingPinTable;

class RecordingPin : public PinCapabilitiesFluent<RecordingPin> {
public:
    RecordingPin(RecordingPinTable& pinTable, uint32_t gpio, bool withPWM)
        : PinCapabilitiesFluent("rec-" + std::to_string(gpio), gpio), table(pinTable), hasPWM(withPWM) {}

    int configPin(const std::string& mode, bool directionOut) const override;
    bool getValue() const override { return false; }
    void setValue(bool value) const override;
    int setupPWM(int maxValueNS) const override;
    void setPWMValue(int valueNS) const override;
    bool supportPWM() const override { return hasPWM; }

private:
    RecordingPinTable& table;
    bool hasPWM;
};

class RecordingPinTable : public PinCapabilitiesProvider {
public:
    // Pins of these kernel GPIO numbers; those in `withPWM` have PWM.
    RecordingPinTable(const std::vector<int>& gpios, const std::vector<int>& withPWM = {}) {
        for (int gpio : gpios)
            pins.try_emplace(gpio, *this, gpio, std::find(withPWM.begin(), withPWM.end(), gpio) != withPWM.end());
    }

    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override { return NULL_PIN_INSTANCE; }
    const PinCapabilities& getPinByGPIO(int gpio) override {
        auto found = pins.find(gpio);
        return found == pins.end() ? static_cast<const PinCapabilities&>(NULL_PIN_INSTANCE) : found->second;
    }

    void record(const PinCall& call) {
        if (beforeCall)
            beforeCall(call);
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(call);
    }
    std::vector<PinCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }
    // Polls until `done` holds for the calls so far, 10 s at most.
    bool waitFor(const std::function<bool(const std::vector<PinCall>&)>& done) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done(calls())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Runs on the caller's thread before each call is recorded; set it before
    // the output starts.
    std::function<void(const PinCall&)> beforeCall;

private:
    std::map<int, RecordingPin> pins;
    mutable std::mutex mutex;
    std::vector<PinCall> log;
};

inline int RecordingPin::configPin(const std::string& mode, bool directionOut) const {
    table.record({ int(kernelGpio), "config " + mode + (directionOut ? " out" : " in") });
    return 0;
}
inline void RecordingPin::setValue(bool value) const {
    table.record({ int(kernelGpio), "set", value ? 1 : 0 });
}
inline int RecordingPin::setupPWM(int maxValueNS) const {
    table.record({ int(kernelGpio), "setupPWM", maxValueNS });
    return 0;
}
inline void RecordingPin::setPWMValue(int valueNS) const {
    table.record({ int(kernelGpio), "pwm", valueNS });
}

// Installs a recording table as the board's pin table for a test's life (the
// registry owns it), with the log in the test's scratch directory.
class RecordingPinsTest : public LoggedTest {
protected:
    RecordingPinTable& usePins(const std::vector<int>& gpios, const std::vector<int>& withPWM = {}) {
        auto* table = new RecordingPinTable(gpios, withPWM);
        PinCapabilities::InitGPIO("NRPD", table);
        return *table;
    }
    void TearDown() override {
        PinCapabilities::InitGPIO("NRPD", nullptr);
        LoggedTest::TearDown();
    }

    bool logged(const std::string& message) const {
        std::vector<std::string> lines = LogMessages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }
};
