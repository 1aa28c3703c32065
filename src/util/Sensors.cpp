#include "util/Sensors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "util/I2CUtils.h"
#include "util/SystemRoot.h"

Sensors Sensors::INSTANCE;

namespace {

// Kernel attribute files hold one short number.
constexpr size_t VALUE_READ_SIZE = 20;
// Without blocking: a configured path may name a FIFO, which would hold the
// daemon's start until a writer came.
int openForReading(const std::string& absolutePath) {
    return open(systemPath(absolutePath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

void closeIfOpen(int fd) {
    if (fd >= 0)
        close(fd);
}

// The decimal number at the start of the descriptor's file; 0 when nothing
// could be read.
double readNumber(int fd) {
    char text[VALUE_READ_SIZE + 1] = {};
    ssize_t count = pread(fd, text, VALUE_READ_SIZE, 0);
    return count > 0 ? strtod(text, nullptr) : 0;
}

// Up to `limit` bytes from the start of the file; false when it cannot be read.
bool readStart(const std::string& absolutePath, size_t limit, std::string& text) {
    int fd = openForReading(absolutePath);
    if (fd < 0)
        return false;
    text.assign(limit, '\0');
    ssize_t count = read(fd, text.data(), limit);
    close(fd);
    if (count < 0)
        return false;
    text.resize(size_t(count));
    return true;
}

void pause(long milliseconds) {
    timespec rest = { milliseconds / 1000, (milliseconds % 1000) * 1000000 };
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

bool somethingAnswers(int bus, const std::string& address) {
    return !contains(ScanI2CAddress(bus, address), "--");
}

// A text from the configuration in quotes with its control characters
// escaped, so that it cannot break the log line.
std::string quotedForLog(const std::string& text) {
    return ShortForLog(Json::valueToQuotedString(text.c_str()));
}

// The address reaches i2cdetect's arguments and the kernel's new_device file,
// so only the 7-bit addresses a device may have, written in hexadecimal.
bool validAddress(const std::string& address) {
    if (address.size() < 3 || address.size() > 4 || address[0] != '0' || (address[1] != 'x' && address[1] != 'X'))
        return false;
    for (size_t i = 2; i < address.size(); i++) {
        if (!isxdigit(static_cast<unsigned char>(address[i])))
            return false;
    }
    long value = strtol(address.c_str(), nullptr, 16);
    return value >= 0x03 && value <= 0x77;
}

// A kernel driver name, which new_device takes before the address.
bool validDriver(const std::string& driver) {
    if (driver.empty())
        return false;
    for (char c : driver) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    }
    return true;
}

// The analog input number goes into a file name.
bool validChannel(const std::string& channel) {
    if (channel.empty() || channel.size() > 3)
        return false;
    for (char c : channel) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// A number member; `fallback` when absent. A member of another type makes
// the whole sensor refused, as ConfigEntry does for its own accessors.
double numberMember(const Json::Value& config, const char* key, double fallback, const std::string& source,
                    const std::string& name, bool& valid) {
    const Json::Value& value = config[key];
    if (value.isNull())
        return fallback;
    if (!value.isNumeric()) {
        if (valid)
            LogErr(LOG_GENERAL, "%s: sensor %s \"%s\" is not a number; skipping it\n", source.c_str(),
                   name.c_str(), key);
        valid = false;
        return fallback;
    }
    return value.asDouble();
}

// The label of a zone from its kernel type ("cpu-thermal" gives "CPU: ").
std::string zoneLabel(const std::string& typePath) {
    std::string type;
    if (!FileExists(systemPath(typePath)) || !readStart(typePath, 30, type))
        return "CPU: ";
    std::string label;
    for (char c : type) {
        if (c == '-' || c == '\n')
            break;
        label += char(toupper(static_cast<unsigned char>(c)));
    }
    if (endsWith(label, "_THERMAL_ZONE"))
        label.resize(label.size() - 13);
    else if (endsWith(label, "_THERMAL"))
        label.resize(label.size() - 8);
    return label + ": ";
}

class ThermalSensor : public Sensor {
public:
    ThermalSensor(const std::string& label, const std::string& tempPath)
        : Sensor({ label, "", "", 1, "Temperature" }), path(tempPath), descriptor(openForReading(tempPath)) {}
    ~ThermalSensor() override { closeIfOpen(descriptor); }

    // The kernel gives thousandths of a degree.
    double getValue() override { return descriptor < 0 ? 0 : readNumber(descriptor) / 1000; }

private:
    std::string path;
    int descriptor;
};

class I2CSensor : public Sensor {
public:
    I2CSensor(SensorFields fields, std::string i2cAddress, std::string valuePath, std::string driverName,
              double factor);
    ~I2CSensor() override { closeIfOpen(descriptor); }

    double getValue() override;

private:
    bool CheckForFile();
    void probeAndRegister();

    std::string address;
    std::string path;
    std::string driver;
    double multiplier;
    // An LM75 read over the bus when its driver never made the value file.
    std::unique_ptr<I2CUtils> direct;
    int descriptor = -1;
    int bus = 2;
};

I2CSensor::I2CSensor(SensorFields fields, std::string i2cAddress, std::string valuePath, std::string driverName,
                     double factor)
    : Sensor(std::move(fields)),
      address(std::move(i2cAddress)),
      path(std::move(valuePath)),
      driver(std::move(driverName)),
      multiplier(factor) {
    if (!FileExists(systemPath(path)))
        probeAndRegister();
    bool found = false;
    for (int attempt = 0; attempt < 5 && !found; attempt++) {
        found = CheckForFile();
        // The kernel makes the files of a device it just bound a moment later.
        if (!found)
            pause(100);
    }
    found = found || CheckForFile();
    if (found) {
        descriptor = openForReading(path);
    } else if (somethingAnswers(bus, address) && driver == "lm75") {
        direct = std::make_unique<I2CUtils>(bus, int(strtol(address.c_str(), nullptr, 16)));
    }
}

// Boards put the chip on bus 2 or bus 1; the bus where something answers is
// asked to bind the driver.
void I2CSensor::probeAndRegister() {
    if (!somethingAnswers(2, address)) {
        bus = 1;
        size_t at = path.find("/i2c-2");
        if (at != std::string::npos)
            path.replace(at, 6, "/i2c-1");
    }
    if (!somethingAnswers(bus, address))
        return;
    std::string request = driver + " " + address;
    std::string newDevice = systemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device");
    int fd = open(newDevice.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, request.data(), request.size());
        close(fd);
    }
}

// The kernel numbers hardware-monitor folders as it registers them: a
// configured "hwmon0" stands for whichever number the device got.
bool I2CSensor::CheckForFile() {
    size_t at = path.find("hwmon0");
    if (at == std::string::npos)
        return FileExists(systemPath(path));
    std::string before = path.substr(0, at);
    std::string after = path.substr(at + 6);
    if (!DirectoryExists(systemPath(before)))
        return false;
    for (char digit = '0'; digit <= '9'; digit++) {
        std::string candidate = before + "hwmon" + digit + after;
        if (FileExists(systemPath(candidate))) {
            path = candidate;
            return true;
        }
    }
    return false;
}

double I2CSensor::getValue() {
    if (direct) {
        int word = direct->readWordData(0);
        if (word < 0)
            return 0;
        // The register's most significant byte comes first on the wire, so
        // it is the word's low byte; the temperature is its top 11 bits.
        int16_t reading = int16_t(((word & 0xFF) << 8) | ((word >> 8) & 0xFF));
        return (reading >> 5) * 0.125;
    }
    return descriptor < 0 ? 0 : readNumber(descriptor) * multiplier;
}

class AINSensor : public Sensor {
public:
    AINSensor(SensorFields fields, std::string input, double low, double high)
        : Sensor(std::move(fields)), channel(std::move(input)), min(low), max(high) {}
    ~AINSensor() override { closeIfOpen(descriptor); }

    double getValue() override;

private:
    std::string channel;
    double min;
    double max;
    int descriptor = -1;
    int openAttempts = 0;
};

double AINSensor::getValue() {
    // The converter's files appear when its driver loads, which may be after
    // the daemon starts; one that exists but will not open is given up on.
    if (descriptor < 0 && openAttempts < 10) {
        std::string raw = "/sys/bus/iio/devices/iio:device0/in_voltage" + channel + "_raw";
        if (FileExists(systemPath(raw))) {
            descriptor = openForReading(raw);
            openAttempts++;
        }
    }
    if (descriptor < 0)
        return 0;
    // A 12-bit converter.
    return min + (max - min + 1) * readNumber(descriptor) / 4096;
}

} // namespace

void Sensor::report(Json::Value& sensors) {
    std::lock_guard<std::mutex> hold(lock);
    double value = getValue();
    std::ostringstream formatted;
    formatted << fields.prefix << std::fixed << std::setprecision(fields.precision) << value << fields.postfix;
    Json::Value entry(Json::objectValue);
    entry["label"] = fields.label;
    entry["prefix"] = fields.prefix;
    entry["postfix"] = fields.postfix;
    entry["value"] = value;
    entry["valueType"] = fields.valueType;
    entry["formatted"] = formatted.str();
    sensors.append(entry);
}

Sensors::Sensors() {
}

Sensors::~Sensors() {
}

void Sensors::Init() {
    for (int zone = 0;; zone++) {
        std::string folder = "/sys/class/thermal/thermal_zone" + std::to_string(zone);
        std::string temp = folder + "/temp";
        if (!FileExists(systemPath(temp)))
            break;
        sensors.push_back(std::make_unique<ThermalSensor>(zoneLabel(folder + "/type"), temp));
    }
}

void Sensors::addSensors(const Json::Value& list, const std::string& source) {
    if (!list.isArray()) {
        LogErr(LOG_GENERAL, "%s: \"sensors\" is not an array; no sensors read from it\n", source.c_str());
        return;
    }
    for (const Json::Value& config : list) {
        if (std::unique_ptr<Sensor> sensor = createSensor(config, source))
            sensors.push_back(std::move(sensor));
    }
}

std::unique_ptr<Sensor> Sensors::createSensor(const Json::Value& config, const std::string& source) {
    if (!config.isObject() || !config["type"].isString())
        return nullptr;
    std::string type = config["type"].asString();
    if (type != "i2c" && type != "ain")
        return nullptr;
    std::string name = quotedForLog(config["label"].isString() ? config["label"].asString() : type);
    // Every member is checked before anything reaches the kernel.
    ConfigEntry entry(config, source, "sensor " + name, LOG_GENERAL);
    SensorFields fields{ entry.Text("label"), entry.Text("prefix"), entry.Text("postfix"),
                         entry.Int("precision", 1, 0, 15), entry.Text("valueType") };
    std::string address = entry.Text("address");
    bool valid = entry.valid();
    try {
        if (type == "ain") {
            double min = numberMember(config, "min", 0, source, name, valid);
            double max = numberMember(config, "max", 100, source, name, valid);
            if (valid && !validChannel(address)) {
                LogErr(LOG_GENERAL, "%s: sensor %s analog input %s is not a number from 0 to 999; skipping it\n",
                       source.c_str(), name.c_str(), quotedForLog(address).c_str());
                return nullptr;
            }
            return valid ? std::make_unique<AINSensor>(fields, address, min, max) : nullptr;
        }
        std::string path = entry.Text("path");
        std::string driver = entry.Text("driver");
        double multiplier = numberMember(config, "multiplier", 1.0, source, name, valid);
        valid = valid && entry.valid();
        if (valid && (!validAddress(address) || !validDriver(driver))) {
            LogErr(LOG_GENERAL,
                   "%s: sensor %s needs an I2C address from 0x03 to 0x77 and a driver name of letters, "
                   "digits, '_' and '-', not %s and %s; skipping it\n",
                   source.c_str(), name.c_str(), quotedForLog(address).c_str(), quotedForLog(driver).c_str());
            return nullptr;
        }
        return valid ? std::make_unique<I2CSensor>(fields, address, path, driver, multiplier) : nullptr;
    } catch (const I2CScanNotStarted& error) {
        LogErr(LOG_GENERAL, "%s: sensor %s skipped: %s\n", source.c_str(), name.c_str(), error.what());
        return nullptr;
    }
}

void Sensors::reportSensors(Json::Value& status) {
    if (sensors.empty())
        return;
    Json::Value& list = status["sensors"];
    list = Json::Value(Json::arrayValue);
    for (const std::unique_ptr<Sensor>& sensor : sensors)
        sensor->report(list);
}

void Sensors::Close() {
    sensors.clear();
}
