#include <gtest/gtest.h>

#include <json/json.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <thread>

#include "common.h"
#include "support/DeviceRecords.h"
#include "support/TestFiles.h"
#include "util/Sensors.h"

namespace {

// i2cdetect's grid for a scan of 0x48 alone: `cell` is "--" when nothing
// answers, "48" for a device, "UU" when a driver holds it.
std::string scanGrid(const std::string& cell) {
    // The 0x40 row is put last, out of address order, so the cell for 0x48 ends the text.
    std::string grid = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n00:                         \n";
    for (const char* row : { "10", "20", "30", "50", "60", "70" })
        grid += std::string(row) + ":                         \n";
    return grid + "40:                         " + cell + "\n";
}

// An i2cdetect first on PATH that prints the grid set for the bus it scans
// ("--" when none is set) and notes each run's arguments on a line.
class I2CDetectStub {
public:
    I2CDetectStub() {
        std::string script = dir.path("i2cdetect");
        // The third argument is the bus number, as in "-y -r 2 0x48 0x48", and selects the file to
        // print. The lookup happens on each run, so answers can be set after construction.
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << dir.path("calls") << "'\n"
                              << "if [ -f '" << dir.path() << "/bus'\"$3\" ]; then cat '" << dir.path()
                              << "/bus'\"$3\"; else cat '" << dir.path("absent") << "'; fi\n";
        chmod(script.c_str(), 0755);
        std::ofstream(dir.path("absent")) << scanGrid("--");
        const char* path = getenv("PATH");
        savedPath = path ? path : "";
        // PATH belongs to the whole process, so the destructor has to put it back or later tests
        // would find a deleted script.
        setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);
    }
    ~I2CDetectStub() { setenv("PATH", savedPath.c_str(), 1); }

    void answerOn(int bus, const std::string& cell) const {
        std::ofstream(dir.path("bus" + std::to_string(bus))) << scanGrid(cell);
    }
    // If the script never ran there is no file, and the empty result is what shows that nothing
    // was probed.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(dir.path("calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    ScratchDirectory dir{ "nrpi2cdetect." };
    std::string savedPath;
};

// Malformed text throws, so a typing error in a test's JSON ends that test. Bare values such as
// null or a string are accepted too.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

// Each report fills a fresh object, so members from an earlier report cannot hide a missing one.
Json::Value report(Sensors& sensors) {
    Json::Value status(Json::objectValue);
    sensors.reportSensors(status);
    return status;
}

class SensorsTest : public LoggedTest {
protected:
    // The sensors are closed before the base class finishes its own teardown.
    void TearDown() override {
        sensors.Close();
        LoggedTest::TearDown();
    }
    // A null type leaves the type file out, as distinct from an empty one.
    void zone(int number, const std::string& temp, const char* type) const {
        std::string folder = "/sys/class/thermal/thermal_zone" + std::to_string(number);
        board.write(folder + "/temp", temp);
        if (type)
            board.write(folder + "/type", type);
    }
    // Goes through the list interface, which logs and skips bad entries; tests of a single refusal
    // call createSensor directly to see the null result.
    void add(const std::string& config) {
        Json::Value list(Json::arrayValue);
        list.append(parse(config));
        sensors.addSensors(list);
    }
    // With no "sensors" member the lookup gives a null value, and the loop yields an empty vector.
    std::vector<double> values() {
        std::vector<double> found;
        Json::Value status = report(sensors);
        for (const Json::Value& sensor : status["sensors"])
            found.push_back(sensor["value"].asDouble());
        return found;
    }

    // Declared before the sensors and therefore destroyed after them, so the tree outlives the
    // objects that read from it.
    SimulatedBoard board;
    Sensors sensors;
};

// The path names bus 2 and hwmon0, but tests place the value file under another hwmon number or
// leave it out. The multiplier turns thousandths into degrees: 25500 becomes 25.5.
const char* LM75 = R"({"type": "i2c", "label": "Case", "address": "0x48", "driver": "lm75",
                       "path": "/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon0/temp1_input", "multiplier": 0.001})";

} // namespace

TEST_F(SensorsTest, ThermalZonesAreLabelledFromTheirTypeAndReadInThousandths) {
    // The four zones vary one thing each: a plain reading, a negative one without a newline in its
    // type, an empty reading that counts as 0, and a missing type, which gets the CPU label.
    zone(0, "41234\n", "cpu-thermal\n");
    zone(1, "-1500\n", "gpu_thermal");
    zone(2, "", "soc_thermal_zone\n");
    zone(3, "30000", nullptr);
    // Numbers after a gap are not looked for.
    zone(5, "1000", "ddr_thermal");
    sensors.Init();

    Json::Value status = report(sensors);
    ASSERT_EQ(status["sensors"].size(), 4u);
    EXPECT_EQ(status["sensors"][0], parse(R"({"label": "CPU: ", "prefix": "", "postfix": "", "value": 41.234,
                                              "valueType": "Temperature", "formatted": "41.2"})"));
    std::vector<std::string> labels;
    for (const Json::Value& sensor : status["sensors"])
        labels.push_back(sensor["label"].asString() + sensor["formatted"].asString());
    EXPECT_EQ(labels, (std::vector<std::string>{ "CPU: 41.2", "GPU: -1.5", "SOC: 0.0", "CPU: 30.0" }));

    // Each report reads the kernel's value anew.
    zone(0, "52000\n", "cpu-thermal\n");
    EXPECT_EQ(values()[0], 52.0);
}

TEST_F(SensorsTest, WithoutSensorsTheStatusHasNoSensorsMember) {
    // Zone 0 missing: zone 1 alone is not found.
    zone(1, "41234", "cpu-thermal");
    sensors.Init();
    sensors.addSensors(parse("[]"));
    EXPECT_FALSE(report(sensors).isMember("sensors"));
}

TEST_F(SensorsTest, OnlyKnownTypesMakeSensors) {
    // Type names are case-sensitive, and entries of the wrong JSON kind are turned down without an
    // exception. An unknown type is passed over silently, unlike a known type with bad members,
    // which is logged.
    for (const char* config : { R"({"type": "I2C", "address": "0x48", "driver": "lm75", "path": "/x"})",
                                R"({"type": "AIN", "address": "0"})", R"({"address": "0"})", R"({"type": 3})",
                                R"("ain")", "null" }) {
        EXPECT_EQ(sensors.createSensor(parse(config)), nullptr) << config;
    }
    EXPECT_TRUE(LogText().empty()) << LogText();
}

TEST_F(SensorsTest, AnalogInputsScaleTwelveBitsOntoTheirRange) {
    std::string raw0 = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
    board.write(raw0, "2048\n");
    add(R"({"type": "ain", "address": "0", "min": 10, "max": 20, "label": "Level",
                        "prefix": "L=", "postfix": " V", "precision": 2})");
    // Its file appears later: it is looked for again on each report.
    add(R"({"type": "ain", "address": 1})");
    Json::Value first = report(sensors)["sensors"];
    // The span counts both ends, max - min + 1, so 2048 gives 10 + 11 * 2048 / 4096 = 15.5.
    EXPECT_EQ(first[0]["value"].asDouble(), 15.5);
    EXPECT_EQ(first[0]["formatted"].asString(), "L=15.50 V");
    // A missing file reports 0, and the sensor stays in the list.
    EXPECT_EQ(first[1]["value"].asDouble(), 0);

    board.write("/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "4095");
    board.write(raw0, "");
    std::vector<double> later = values();
    // An empty read is a raw 0: the bottom of the range.
    EXPECT_EQ(later[0], 10);
    // Without min and max the result fits a range of 0 to 100: 101 * 4095 / 4096 is about 100.975.
    EXPECT_NEAR(later[1], 100.98, 0.01);
}

TEST_F(SensorsTest, I2CValueFileThatExistsIsReadWithoutProbing) {
    I2CDetectStub i2cdetect;
    board.write("/sys/class/hwmon/hwmon1/in1_input", "1200\n");
    add(R"({"type": "i2c", "address": "0x40", "driver": "ina219", "multiplier": 0.01,
                        "path": "/sys/class/hwmon/hwmon1/in1_input"})");
    EXPECT_EQ(values(), std::vector<double>{ 12.0 });
    // A value file that is already there means the driver is bound, so no scan is run.
    EXPECT_TRUE(i2cdetect.calls().empty());
}

TEST_F(SensorsTest, ValueFileThatIsAFIFOReportsZeroWithoutWaitingForAWriter) {
    board.makeDirectory("/sys/class/hwmon/hwmon1");
    // A FIFO without a writer would block an ordinary open for reading and with it the whole
    // report.
    ASSERT_EQ(mkfifo(board.path("/sys/class/hwmon/hwmon1/in1_input").c_str(), 0600), 0);
    add(R"({"type": "i2c", "address": "0x40", "driver": "ina219", "path": "/sys/class/hwmon/hwmon1/in1_input"})");
    EXPECT_EQ(values(), std::vector<double>{ 0 });
}

TEST_F(SensorsTest, DeviceOnBusTwoIsRegisteredAndFoundUnderItsRealHwmonNumber) {
    I2CDetectStub i2cdetect;
    // "UU" counts as present, although a driver already holds the address.
    i2cdetect.answerOn(2, "UU");
    board.write("/sys/bus/i2c/devices/i2c-2/new_device", "");
    // The number in the configured path is only a starting point: the file is found under hwmon3
    // although the configuration says hwmon0.
    board.write("/sys/bus/i2c/devices/i2c-2/2-0048/hwmon/hwmon3/temp1_input", "25500\n");
    add(LM75);
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-2/new_device"), "lm75 0x48");
    EXPECT_EQ(values(), std::vector<double>{ 25.5 });
    // The exact list also shows that bus 1 is not scanned once bus 2 has answered.
    EXPECT_EQ(i2cdetect.calls(), (std::vector<std::string>{ "-y -r 2 0x48 0x48", "-y -r 2 0x48 0x48" }));
}

TEST_F(SensorsTest, DeviceAbsentOnBusTwoIsRegisteredOnBusOne) {
    I2CDetectStub i2cdetect;
    // Bus 2 has no grid of its own and so shows "--", which sends the search on to bus 1.
    i2cdetect.answerOn(1, "48");
    board.write("/sys/bus/i2c/devices/i2c-1/new_device", "");
    board.write("/sys/bus/i2c/devices/i2c-2/new_device", "");
    board.write("/sys/bus/i2c/devices/i2c-1/1-0048/hwmon/hwmon0/temp1_input", "-7000\n");
    // The configured path mixes a bus 2 folder with a bus 1 device name; the value is still read
    // from below i2c-1, where the device was registered.
    add(R"({"type": "i2c", "address": "0x48", "driver": "tmp102", "multiplier": 0.001,
                        "path": "/sys/bus/i2c/devices/i2c-2/1-0048/hwmon/hwmon0/temp1_input"})");
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-1/new_device"), "tmp102 0x48");
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-2/new_device"), "");
    EXPECT_EQ(values(), std::vector<double>{ -7.0 });
    EXPECT_EQ(i2cdetect.calls(), (std::vector<std::string>{ "-y -r 2 0x48 0x48", "-y -r 1 0x48 0x48" }));
}

TEST_F(SensorsTest, LM75WithoutValueFileIsReadOverTheBus) {
    I2CDetectStub i2cdetect;
    i2cdetect.answerOn(2, "48");
    plugDevice(board, "/dev/i2c-2");
    // The temperature register's bytes, most significant first, for three reads.
    setDeviceAnswers(board, "/dev/i2c-2", { 0xFF, 0x80, 0x19, 0x80 });
    add(LM75);
    // The word holds degrees in 256ths as a signed number: 0xFF80 is -128, giving -0.5, and 0x1980
    // is 6528, giving 25.5. SMBus words arrive low byte first, so the two bytes must be swapped
    // before this works.
    EXPECT_EQ(values(), std::vector<double>{ -0.5 });
    EXPECT_EQ(values(), std::vector<double>{ 25.5 });
    failDeviceOperations(board, "/dev/i2c-2");
    EXPECT_EQ(values(), std::vector<double>{ 0 });

    std::vector<DeviceEvent> events = deviceEvents(board, "/dev/i2c-2");
    // One selection serves both reads, so the adapter stays open between reports. The failed third
    // read is not recorded.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], selectEvent(0x48));
    EXPECT_EQ(events[1], smbusEvent(0x48, true, 0, 3, { 0xFF, 0x80 }));
}

TEST_F(SensorsTest, AddressOrDriverThatIsNoPlainNameIsRefusedBeforeAnyProbe) {
    I2CDetectStub i2cdetect;
    board.write("/sys/bus/i2c/devices/i2c-2/new_device", "");
    board.write("/sys/bus/i2c/devices/i2c-1/new_device", "");
    struct Case {
        const char* address;
        const char* driver;
    };
    // The address must be 0x and one or two hex digits within range, and the driver a plain name.
    // Both are written to new_device and the address is also an argument of i2cdetect, where a
    // space, a newline or a leading dash would change the meaning. 0x02 and 0x78 lie just outside
    // the range.
    for (Case c : { Case{ "0x02", "lm75" }, Case{ "0x78", "lm75" }, Case{ "72", "lm75" }, Case{ "0x", "lm75" },
                    Case{ "0x048", "lm75" }, Case{ "0x4g", "lm75" }, Case{ "-r", "lm75" },
                    Case{ "0x48 0x49", "lm75" }, Case{ "0x48", "" }, Case{ "0x48", "lm75 0x49\nlm75" },
                    Case{ "0x48", "../lm75" }, Case{ "0x48", "lm75;reboot" } }) {
        Json::Value config = parse(LM75);
        config["address"] = c.address;
        config["driver"] = c.driver;
        EXPECT_EQ(sensors.createSensor(config), nullptr) << c.address << " " << c.driver;
    }
    EXPECT_TRUE(i2cdetect.calls().empty());
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-2/new_device"), "");
    EXPECT_EQ(board.read("/sys/bus/i2c/devices/i2c-1/new_device"), "");
    // One line for each of the twelve cases.
    EXPECT_EQ(LogMessages().size(), 12u) << LogText();
    EXPECT_NE(LogText().find("needs an I2C address from 0x03 to 0x77"), std::string::npos);

    // The ends of the range are addresses.
    board.write("/sys/class/hwmon/hwmon1/temp1_input", "1000");
    // The prefix may also be written with a capital X. The value file exists, so neither address
    // needs a scan.
    for (const char* address : { "0x03", "0X77" }) {
        Json::Value config = parse(LM75);
        config["address"] = address;
        config["path"] = "/sys/class/hwmon/hwmon1/temp1_input";
        EXPECT_NE(sensors.createSensor(config), nullptr) << address;
    }
}

TEST_F(SensorsTest, MembersOfTheWrongKindSkipTheSensorWithALogLine) {
    // The type is known in each case, so the entry gets as far as its members and leaves one log
    // line instead of an exception. Text for a number, an excessive precision, an address that is
    // a path and one that is an array are all refused.
    for (const char* config : { R"({"type": "ain", "address": "0", "min": "low"})",
                                R"({"type": "ain", "address": "0", "precision": 400})",
                                R"({"type": "ain", "address": "../../../../etc/passwd#"})",
                                R"({"type": "ain", "address": [0]})",
                                R"({"type": "i2c", "address": "0x48", "driver": "lm75", "path": "/x",
                                    "multiplier": "much"})" }) {
        EXPECT_EQ(sensors.createSensor(parse(config)), nullptr) << config;
    }
    EXPECT_EQ(LogMessages().size(), 5u) << LogText();
}

// A filter that makes every attempt to create a process fail as a system out
// of processes would.
static bool refuseNewProcesses() {
    // Jump offsets count from the next instruction: a match on clone skips two, a match on clone3
    // skips one, and both land on the EAGAIN return. Any other call falls through to the allow.
    // Inserting an instruction means adjusting these offsets.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog program = { sizeof(filter) / sizeof(filter[0]), filter };
    // The kernel lets an unprivileged process install a filter only after this flag is set.
    // Neither the flag nor the filter can be taken back, so this must run in a process that is
    // about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST_F(SensorsTest, SensorWhoseProbeCannotStartIsSkippedAndTheRestAreAdded) {
    board.write("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "0");
    Json::Value list(Json::arrayValue);
    list.append(parse(LM75));
    list.append(parse(R"({"type": "ain", "address": "0"})"));
    // The block runs in a child process, which keeps the filter away from the remaining tests.
    // Exit code 3 means the filter could not be installed, 1 that the log line or the analog
    // sensor was missing.
    EXPECT_EXIT(
        {
            if (!refuseNewProcesses())
                _exit(3);
            sensors.addSensors(list);
            bool logged = LogText().find("sensor \"Case\" skipped: popen() failed!") != std::string::npos;
            _exit(logged && values().size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SensorsTest, ConcurrentReportsEachHoldEverySensorOnce) {
    for (int n = 0; n < 4; n++)
        zone(n, std::to_string((n + 1) * 10000), "cpu-thermal");
    sensors.Init();
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the checks wait until all
    // have been joined.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; round++) {
                std::vector<double> seen;
                Json::Value status = report(sensors);
                for (const Json::Value& sensor : status["sensors"])
                    seen.push_back(sensor["value"].asDouble());
                // Comparing the whole vector catches a sensor that is missing, doubled or out of
                // order, as could happen if reports shared unguarded state.
                if (seen != std::vector<double>{ 10, 20, 30, 40 })
                    bad[t]++;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}
