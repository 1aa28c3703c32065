// Tests of keyword replacement, host-specific file variants, interface lookups
// (inside a private network namespace) and the shutdown hook.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "support/TestFiles.h"
#include "support/TestNetNamespace.h"
#include "version.h"

namespace {

// ---- ReplaceKeywords ------------------------------------------------------

struct KeywordCase {
    const char* text;
    std::map<std::string, std::string> keywords;
    std::string expected;
};

TEST(ReplaceKeywordsTest, ReplacesMapKeywordsAndVersions) {
    const std::vector<KeywordCase> cases = {
        { "%NAME%-%NAME%", { { "NAME", "x" } }, "x-x" },
        { "%OTHER% %NAME%", { { "NAME", "x" } }, "%OTHER% x" },
        { "no keywords", { { "NAME", "x" } }, "no keywords" },
        // Map keywords go in name order, so an earlier value may hold a later keyword.
        { "%A%", { { "A", "%B%" }, { "B", "y" } }, "y" },
        { "%B%", { { "A", "x" }, { "B", "%A%" } }, "%A%" },
        // A value that holds its own keyword is replaced once, not for ever.
        { "[%LOOP%]", { { "LOOP", "a%LOOP%b" } }, "[a%LOOP%b]" },
        { "%NRP_VERSION%|%NRP_SOURCE_VERSION%|%NRP_BRANCH%", {},
          std::string(getNRPVersionTriplet()) + "|" + getNRPVersion() + "|" + getNRPBranch() },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplaceKeywords(c.text, c.keywords), c.expected) << "text " << c.text;
    }
}

static std::string LocalNow(const char* format) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buffer[32];
    strftime(buffer, sizeof(buffer), format, &local);
    return buffer;
}

TEST(ReplaceKeywordsTest, ReplacesTimeAndDateAlsoInsideMapValues) {
    const std::string before = LocalNow("%Y-%m-%d");
    const std::string result = ReplaceKeywords("%TIME% %STAMP%", { { "STAMP", "on %DATE%" } });
    const std::string after = LocalNow("%Y-%m-%d");

    std::smatch match;
    ASSERT_TRUE(std::regex_match(result, match, std::regex("([0-2][0-9]:[0-5][0-9]:[0-6][0-9]) on (.*)")))
        << result;
    // The call may straddle midnight.
    EXPECT_TRUE(match[2] == before || match[2] == after) << result;
}

// ---- CheckForHostSpecificFile ---------------------------------------------

class HostSpecificFileTest : public LoggedTest {
protected:
    std::string Create(const std::string& name) {
        std::string path = Path(name);
        std::ofstream(path) << "x";
        return path;
    }
};

struct HostFileCase {
    std::vector<std::string> existing;
    std::string file;
    std::string expected;  // empty: no variant is taken
};

TEST_F(HostSpecificFileTest, PicksDashThenUnderscoreVariantForShortExtensionsOnly) {
    const std::vector<HostFileCase> cases = {
        { { "show-pi2.fseq", "show_pi2.fseq" }, "show.fseq", "show-pi2.fseq" },
        { { "song_pi2.mp3" }, "song.mp3", "song_pi2.mp3" },
        { {}, "plain.fseq", "" },
        { { "other-pi3.fseq" }, "other.fseq", "" },
        // Only a dot and three or four characters count as an extension.
        { { "long-pi2.fseq2x" }, "long.fseq2x", "" },
        { { "bare-pi2", "bare_pi2" }, "bare", "" },
    };
    for (const auto& c : cases) {
        for (const auto& name : c.existing) {
            Create(name);
        }
        const std::string original = Path(c.file);
        const std::string expected = c.expected.empty() ? original : Path(c.expected);

        std::string name = original;
        EXPECT_EQ(CheckForHostSpecificFile(std::string("pi2"), name), !c.expected.empty()) << c.file;
        EXPECT_EQ(name, expected);

        char buffer[256];
        snprintf(buffer, sizeof(buffer), "%s", original.c_str());
        EXPECT_EQ(CheckForHostSpecificFile("pi2", buffer, sizeof(buffer)), !c.expected.empty()) << c.file;
        EXPECT_EQ(std::string(buffer), expected);
    }
}

TEST_F(HostSpecificFileTest, BufferFormNeverWritesPastTheBuffer) {
    const std::string variant = Create("show-pi2.fseq");
    const std::string original = Path("show.fseq");

    // Exactly room for the variant and its terminator.
    std::vector<char> fits(variant.size() + 1, '\0');
    memcpy(fits.data(), original.c_str(), original.size());
    EXPECT_TRUE(CheckForHostSpecificFile("pi2", fits.data(), fits.size()));
    EXPECT_EQ(std::string(fits.data()), variant);

    // One byte short: the variant is not taken and the name stays (ASan sees any overrun).
    std::vector<char> tooSmall(variant.size(), '\0');
    memcpy(tooSmall.data(), original.c_str(), original.size());
    EXPECT_FALSE(CheckForHostSpecificFile("pi2", tooSmall.data(), tooSmall.size()));
    EXPECT_EQ(std::string(tooSmall.data()), original);

    // A name that fills its buffer without a terminator is read only up to the buffer's end.
    std::vector<char> unterminated(original.begin(), original.end());
    EXPECT_FALSE(CheckForHostSpecificFile("pi2", unterminated.data(), unterminated.size()));
}

TEST_F(HostSpecificFileTest, LongHostNamesWork) {
    const std::string host(200, 'h');
    const std::string variant = Create("show_" + host + ".fseq");

    std::string name = Path("show.fseq");
    EXPECT_TRUE(CheckForHostSpecificFile(host, name));
    EXPECT_EQ(name, variant);

    std::vector<char> buffer(4096, '\0');
    snprintf(buffer.data(), buffer.size(), "%s/show.fseq", Dir().c_str());
    EXPECT_TRUE(CheckForHostSpecificFile(host.c_str(), buffer.data(), buffer.size()));
    EXPECT_EQ(std::string(buffer.data()), variant);
}

// ---- Interface lookups ----------------------------------------------------

// Looks interfaces up in a private network namespace holding test
// interfaces of its own, so the machine's own interfaces are never touched.
class InterfaceLookupTest : public NetNamespaceTest<> {
protected:
    static constexpr const char* LONG_NAME = "nrptestlongname";  // 15 characters, the most IFNAMSIZ allows

    static void SetUpTestSuite() {
        NetNamespaceTest::SetUpTestSuite();
        if (skipReason.empty() &&
            !(TestNetNamespace::addBridge("nrptest0", { "10.77.0.5/24" }) &&
              TestNetNamespace::run({ "ip", "route", "add", "default", "via", "10.77.0.1", "dev", "nrptest0" }) &&
              TestNetNamespace::addBridge(LONG_NAME, { "10.78.1.9/16" }, false))) {
            skipReason = "cannot set up the test interfaces with ip";
        }
    }

    struct Addresses {
        std::string address, netmask, gateway;
    };
    static Addresses Lookup(const char* name) {
        char address[16] = "unset", netmask[16] = "unset", gateway[16] = "unset";
        EXPECT_EQ(GetInterfaceAddress(name, address, netmask, gateway), 0);
        return { address, netmask, gateway };
    }
};

TEST_F(InterfaceLookupTest, GetInterfaceAddressReportsAddressNetmaskAndGateway) {
    Addresses found = Lookup("nrptest0");
    EXPECT_EQ(found.address, "10.77.0.5");
    EXPECT_EQ(found.netmask, "255.255.255.0");
    EXPECT_EQ(found.gateway, "10.77.0.1");

    found = Lookup(LONG_NAME);
    EXPECT_EQ(found.address, "10.78.1.9");
    EXPECT_EQ(found.netmask, "255.255.0.0");
    EXPECT_EQ(found.gateway, "");

    // Each output is optional.
    char netmask[16] = "";
    EXPECT_EQ(GetInterfaceAddress("nrptest0", nullptr, netmask, nullptr), 0);
    EXPECT_STREQ(netmask, "255.255.255.0");
}

TEST_F(InterfaceLookupTest, GetInterfaceAddressOfUnknownInterfaceGivesFallbacks) {
    // A name longer than IFNAMSIZ allows must not be cut down to an existing interface.
    for (const char* name : { "nosuchif0", "", "nrptestlongname0" }) {
        Addresses found = Lookup(name);
        EXPECT_EQ(found.address, "127.0.0.1") << name;
        EXPECT_EQ(found.netmask, "255.255.255.255") << name;
        EXPECT_EQ(found.gateway, "") << name;
    }
}

TEST_F(InterfaceLookupTest, LaterDefaultRouteWins) {
    ASSERT_TRUE(TestNetNamespace::run(
        { "ip", "route", "add", "default", "via", "10.77.0.2", "dev", "nrptest0", "metric", "10" }));
    EXPECT_EQ(Lookup("nrptest0").gateway, "10.77.0.2");
    ASSERT_TRUE(TestNetNamespace::run(
        { "ip", "route", "del", "default", "via", "10.77.0.2", "dev", "nrptest0", "metric", "10" }));
}

TEST_F(InterfaceLookupTest, FindInterfaceForIP) {
    EXPECT_EQ(FindInterfaceForIP("10.77.0.5"), "nrptest0");
    EXPECT_EQ(FindInterfaceForIP("10.78.1.9"), LONG_NAME);
    // No match gives an empty name, not the answer of an earlier call.
    EXPECT_EQ(FindInterfaceForIP("10.77.0.6"), "");
    EXPECT_EQ(FindInterfaceForIP("not an address"), "");
}

// ---- Shutdown hook --------------------------------------------------------

TEST(ShutdownTest, RequestReachesTheLatestHandler) {
    std::vector<bool> first, second;
    RegisterShutdownHandler([&first](bool restart) { first.push_back(restart); });
    ShutdownNRPD(true);
    ShutdownNRPD();
    EXPECT_EQ(first, (std::vector<bool>{ true, false }));

    RegisterShutdownHandler([&second](bool restart) { second.push_back(restart); });
    ShutdownNRPD(true);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second, (std::vector<bool>{ true }));

    // With no handler a request is simply lost.
    RegisterShutdownHandler(std::function<void(bool)>());
    ShutdownNRPD(true);
    EXPECT_EQ(second.size(), 1u);
}

}  // namespace
