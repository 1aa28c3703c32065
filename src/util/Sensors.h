#pragma once
// The sensor registry: thermal zones and configured I2C and analog sensors,
// read on demand for the daemon's status.

namespace Json {
class Value;
}

class Sensors {
public:
    static Sensors INSTANCE;

    Sensors();
    ~Sensors();

    Sensors(const Sensors&) = delete;
    Sensors& operator=(const Sensors&) = delete;

    // Registers the machine's thermal zones.
    void Init();
    // Adds a sensor for each element of a "sensors" array.
    void addSensors(const Json::Value& sensors);
    // Releases every sensor.
    void Close();
};
