#pragma once
// The sensor registry: the board's thermal zones and the configured I2C and
// analog sensors, each read from the kernel when the daemon's status asks.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}

// What every sensor shows beside its value.
struct SensorFields {
    std::string label;
    std::string prefix;
    std::string postfix;
    // Digits after the point in "formatted".
    int precision = 1;
    // What the value measures ("Temperature").
    std::string valueType;
};

class Sensor {
public:
    virtual ~Sensor() = default;
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // The current value; 0 when it cannot be read.
    virtual double getValue() = 0;
    // Appends this sensor's report object to the `sensors` array.
    void report(Json::Value& sensors);

protected:
    explicit Sensor(SensorFields shown) : fields(std::move(shown)) {}

private:
    SensorFields fields;
    // A report seeks and reads the sensor's one descriptor.
    std::mutex lock;
};

class Sensors {
public:
    static Sensors INSTANCE;

    Sensors();
    ~Sensors();
    Sensors(const Sensors&) = delete;
    Sensors& operator=(const Sensors&) = delete;

    // Registers the board's thermal zones, numbered from 0 without a gap.
    void Init();
    // Adds a sensor for each element of a "sensors" array read from `source`
    // (named in log lines); elements that make no sensor are skipped.
    void addSensors(const Json::Value& sensors, const std::string& source = "sensors");
    // The sensor one configuration element describes, or null: an unknown
    // "type", a refused value or a probe that could not start.
    std::unique_ptr<Sensor> createSensor(const Json::Value& config, const std::string& source = "sensors");
    // Adds the "sensors" array to the status document; no member at all
    // without sensors. Safe from several threads once start-up is over.
    void reportSensors(Json::Value& status);
    // Releases every sensor.
    void Close();

private:
    std::vector<std::unique_ptr<Sensor>> sensors;
};
