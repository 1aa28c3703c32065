// Tests of MultiSync's own entries in the systems table, gathered from the
// interfaces of a private network namespace, and of the model and type texts
// the entries report.

#include "MultiSync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "settings.h"
#include "support/TestNetNamespace.h"
#include "version.h"

namespace {

struct NamespaceResult {
    std::string skipReason;
    Json::Value systems;          // GetSystems(true, false)
    Json::Value systemsWithTimes; // GetSystems(true, true)
};

// MultiSync's tables only ever grow, so each set-up runs in a child process
// of its own, which enters a fresh network namespace, builds the interfaces
// there, starts MultiSync and writes the systems documents back through a pipe.
NamespaceResult SystemsInNetworkNamespace(const std::function<bool()>& buildInterfaces) {
    int fds[2];
    if (pipe(fds) != 0) {
        return { std::string("pipe: ") + strerror(errno), {}, {} };
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto reply = [&](const std::string& text) {
            size_t done = 0;
            while (done < text.size()) {
                ssize_t n = write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0) {
                    break;
                }
                done += (size_t)n;
            }
            _exit(0);
        };
        // Never left: the namespace ends with the child.
        TestNetNamespace netns;
        if (!netns.enter()) {
            reply("SKIP cannot create a network namespace");
        }
        if (!buildInterfaces()) {
            reply("SKIP cannot set up the test interfaces with ip");
        }
        // A container address from the environment would replace the interfaces.
        unsetenv("NRP_DOCKER_IP");
        SetSetting("HostName", "stage-left");
        SetSetting("SystemUUID", "M1-0042");
        SetSetting("HostDescription", "Left of stage");
        multiSync->Init();
        Json::Value both;
        both["plain"] = multiSync->GetSystems(true, false);
        both["timed"] = multiSync->GetSystems(true, true);
        reply(SaveJsonToString(both, ""));
    }
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    NamespaceResult result;
    if (startsWith(output, "SKIP ")) {
        result.skipReason = output.substr(5);
        return result;
    }
    Json::Value both = LoadJsonFromString(output);
    result.systems = both["plain"];
    result.systemsWithTimes = both["timed"];
    return result;
}

class MultiSyncLocalSystemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
    }
};

TEST_F(MultiSyncLocalSystemsTest, OnlyLoopbackGivesNoEntries) {
    NamespaceResult result = SystemsInNetworkNamespace([] { return true; });
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_TRUE(result.systems["systems"].isArray()) << result.systems;
    EXPECT_EQ(result.systems["systems"].size(), 0u);
}

TEST_F(MultiSyncLocalSystemsTest, OneEntryPerUsableAddress) {
    time_t before = time(nullptr);
    NamespaceResult result = SystemsInNetworkNamespace([] {
        // veth0: two addresses, up. usb0: up, but a USB gadget link never
        // carries MultiSync. br0: has an address but is down.
        return TestNetNamespace::addVethPair("veth0", { "192.0.2.10/24", "198.51.100.7/24" }, "usb0",
                                             { "203.0.113.9/24" }) &&
               TestNetNamespace::addBridge("br0", { "203.0.113.5/24" }, false);
    });
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    const Json::Value& systems = result.systems["systems"];
    ASSERT_EQ(systems.size(), 2u) << result.systems;
    EXPECT_EQ(systems[0]["address"].asString(), "192.0.2.10");
    EXPECT_EQ(systems[1]["address"].asString(), "198.51.100.7");

    const Json::Value& entry = systems[0];
    EXPECT_EQ(entry["hostname"].asString(), "stage-left");
    EXPECT_EQ(entry["uuid"].asString(), "M1-0042");
    EXPECT_EQ(entry["HostDescription"].asString(), "Left of stage");
    EXPECT_EQ(entry["nrpMode"].asInt(), getNRPmode());
    EXPECT_EQ(entry["nrpModeString"].asString(), getNRPmodeStr(getNRPmode()));
    EXPECT_FALSE(entry["multisync"].asBool());
    EXPECT_EQ(entry["version"].asString(), getNRPVersion());
    EXPECT_EQ(entry["majorVersion"].asUInt(), (unsigned)atoi(getNRPMajorVersion()));
    EXPECT_EQ(entry["minorVersion"].asUInt(), (unsigned)atoi(getNRPMinorVersion()));
    std::string model = MultiSync::GetHardwareModel();
    EXPECT_EQ(entry["model"].asString(), model);
    systemType type = MultiSync::ModelStringToType(model);
    EXPECT_EQ(entry["typeId"].asInt(), (int)type);
    EXPECT_EQ(entry["type"].asString(), MultiSync::GetTypeString(type, true));
    EXPECT_EQ(entry["local"], Json::Value(1));
    EXPECT_EQ(entry["multiSyncCapable"], Json::Value(0));
    EXPECT_EQ(entry["channelRanges"].asString(), "");
    EXPECT_FALSE(entry.isMember("lastSeen"));
    EXPECT_FALSE(entry.isMember("lastSeenStr"));

    const Json::Value& timed = result.systemsWithTimes["systems"];
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_GE(timed[0]["lastSeen"].asInt64(), (int64_t)before);
    EXPECT_LE(timed[0]["lastSeen"].asInt64(), (int64_t)time(nullptr));
    EXPECT_TRUE(timed[0].isMember("lastSeenStr"));
}

TEST(MultiSyncTypesTest, ModelTextGivesType) {
    struct Case {
        const char* model;
        systemType type;
    } cases[] = {
        { "Raspberry Pi Model B Rev 2", kSysTypeNRPRaspberryPiB },
        { "Raspberry Pi Model B+", kSysTypeNRPRaspberryPiBPlus },
        { "Raspberry Pi 2 Model B 1.1", kSysTypeNRPRaspberryPi2B },
        { "Raspberry Pi 2 Model B Rev 1.2", kSysTypeNRPRaspberryPi2BNew },
        { "Raspberry Pi 3 Model B Plus Rev 1.3", kSysTypeNRPRaspberryPi3BPlus },
        { "Raspberry Pi Zero W Rev 1.1", kSysTypeNRPRaspberryPiZeroW },
        { "Raspberry Pi Zero 2 W Rev 1.0", kSysTypeNRPRaspberryPiZero2W },
        { "Raspberry Pi 4 Model B Rev 1.4", kSysTypeNRPRaspberryPi4 },
        { "Raspberry Pi Compute Module 4 Rev 1.0", kSysTypeNRPRaspberryPi4 },
        { "SanCloud BeagleBone Enhanced", kSysTypeNRPSanCloudBeagleBoneEnhanced },
        { "TI AM335x BeagleBone Black Wireless", kSysTypeNRPBeagleBoneBlackWireless },
        { "TI AM335x BeagleBone Black", kSysTypeNRPBeagleBoneBlack },
        { "TI AM335x BeagleBone Green Wireless", kSysTypeNRPBeagleBoneGreenWireless },
        { "TI AM335x PocketBeagle", kSysTypeNRPPocketBeagle },
        { "MacOS", kSysTypeMacOS },
        { "Armbian", kSysTypeNRPArmbian },
        { "Standard PC (Q35 + ICH9, 2009)", kSysTypeNRP },
        { "macos", kSysTypeNRP },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MultiSync::ModelStringToType(c.model), c.type) << c.model;
    }
}

TEST(MultiSyncTypesTest, TypeCodeGivesText) {
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeNRP, false), "NRP (unknown hardware)");
    EXPECT_TRUE(startsWith(MultiSync::GetTypeString(kSysTypeNRP, true), "NRP ("));
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeNRPRaspberryPi2BNew), "Raspberry Pi 2 B v1.2+");
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeNRPBeagleBoneBlack, true), "BeagleBone Black");
    EXPECT_EQ(MultiSync::GetTypeString(kSysTypeWLED), "WLED");
    EXPECT_EQ(MultiSync::GetTypeString((systemType)42), "Unknown System Type");
}

TEST(MultiSyncTypesTest, UsableInterfaces) {
    struct Case {
        const char* address;
        const char* interfaceName;
        bool usable;
    } cases[] = {
        { "", "eth0", true },         { "192.0.2.1", "wlan0", true }, { "", "usb0", false },
        { "", "lo", false },          { "", "lo1", true },            { "", "tether0", false },
        { "", "SoftAp0", false },     { "127.0.0.2", "eth0", false }, { "127", "eth0", true },
        { "10.127.0.1", "eth0", true },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MultiSync::isSupportedForMultisync(c.address, c.interfaceName), c.usable)
            << c.address << " on " << c.interfaceName;
    }
}

} // namespace
