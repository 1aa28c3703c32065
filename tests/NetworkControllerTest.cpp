/*
 * Checks how a network device is identified from the text of its front page. A test passes that
 * text to the detection call, and a local HTTP server plays the device for detectors that need a
 * further request. The shared fixture owns the server and its answers, while several derived
 * fixtures add a page carrying the marker of one device family. A test normally sets the answers
 * first, then runs the detection and examines the returned record or null pointer. The number of
 * requests the server received shows whether a decision was made from the page alone.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "MultiSync.h"
#include "NetworkController.h"
#include "log.h"
#include "support/TestFiles.h"
#include "support/TestHttpServer.h"
#include "support/TestNetNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;

// One device on a loopback port of a private network namespace: it answers
// the paths a test gives it and 404 for any other, and the front page that a
// discovery fetched is handed to the detectors as text.
class ControllerTest : public DirectHttpTest<NetNamespaceTest<LoggedTest>> {
protected:
    // A skip or fatal failure in the base SetUp merely returns from it, so both are tested here
    // before the server is started. The empty answer set at the end makes each path a 404 until
    // the test supplies something else.
    void SetUp() override {
        NetNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(device.start());
        LOG_SYNC.level = LOG_LEVEL_EXCESS;
        answerWith({});
    }
    void TearDown() override {
        // The log level is global state. It is put back here for the tests that follow, including
        // after a test that changed it again in its body.
        LOG_SYNC.level = LOG_LEVEL_INFO;
        NetNamespaceTest::TearDown();
    }

    // Whole answers by request target ("/status.xml"); an empty answer stalls.
    void answerWith(std::map<std::string, std::string> answers) {
        // The map is captured by value because the responder is called long after the argument of
        // answerWith() has gone.
        device.setResponder([answers](const std::string& request) {
            // Cuts out the text between the first two spaces of the request line. In "GET
            // /status.xml HTTP/1.1" the first space is at 3, so start is 4; the next is at 15,
            // which leaves the 11 characters "/status.xml". A query string stays part of the
            // target.
            size_t start = request.find(' ') + 1;
            std::string target = request.substr(start, request.find(' ', start) - start);
            auto found = answers.find(target);
            // Presence in the map decides, not the length of the answer, so an entry with an empty
            // string is passed on as a stall and does not turn into a 404.
            return found != answers.end() ? found->second : TestHttpServer::response("404 Not Found", "<h1>404</h1>");
        });
    }
    // Replaces the whole set of answers: a target served earlier goes back to 404.
    void serve(const std::string& target, const std::string& body) {
        answerWith({ { target, TestHttpServer::response("200 OK", body) } });
    }

    // The port is known once the server has started, so this is of use only after SetUp. Tests
    // also compare it with the record's ip and with the fall-back host name.
    std::string address() const { return "127.0.0.1:" + std::to_string(device.port); }
    // The page is handed over as text, so the front page itself never adds to requestCount(); what
    // is counted are the detectors' own follow-up requests.
    std::unique_ptr<NetworkController> detect(const std::string& page) {
        return NetworkController::DetectControllerViaHTML(address(), page);
    }
    size_t requestCount() { return device.requests().size(); }

    TestHttpServer device;
};

} // namespace

// ---- Other systems of this kind ---------------------------------------------

class NRPDetectTest : public ControllerTest {
protected:
    static constexpr const char* PAGE = "<html><title>Tarvel Player - NRP</title></html>";
    // The responder compares the complete target, so the query string has to match to the letter
    // or the device answers 404.
    static constexpr const char* SYSINFO = "/nrpjson.php?command=getSysInfo&simple";
};

TEST_F(NRPDetectTest, SystemInformationFillsTheRecord) {
    serve(SYSINFO, R"({"HostName":"stage-left","channelRanges":"0-1023","uuid":"M1-42","Version":"7.2",
        "Variant":"Raspberry Pi 4 Model B Rev 1.4","Mode":"player","majorVersion":7,"minorVersion":2})");
    auto controller = detect(PAGE);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->ip, address());
    EXPECT_EQ(controller->hostname, "stage-left");
    EXPECT_EQ(controller->vendor, "NRP");
    EXPECT_EQ(controller->ranges, "0-1023");
    EXPECT_EQ(controller->uuid, "M1-42");
    EXPECT_EQ(controller->firmwareVersion, "7.2");
    EXPECT_EQ(controller->typeStr, "Raspberry Pi 4 Model B Rev 1.4");
    EXPECT_EQ(controller->typeId, kSysTypeNRPRaspberryPi4);
    EXPECT_EQ(controller->systemMode, 2);
    EXPECT_FALSE(controller->multisync);
    EXPECT_EQ(controller->majorVersion, 7u);
    EXPECT_EQ(controller->minorVersion, 2u);
}

// A known board is found without the maker's name, and "Pi 4 Model B" gains the missing
// "Raspberry" in its type text. An unknown variant keeps its text and gets the general type.
TEST_F(NRPDetectTest, VariantsWithoutTheMakersName) {
    struct Case {
        const char* variant;
        int typeId;
        const char* typeStr;
    };
    const Case cases[] = {
        { "Pi 4 Model B", kSysTypeNRPRaspberryPi4, "Raspberry Pi 4 Model B" },
        { "BeagleBone Black", kSysTypeNRPBeagleBoneBlack, "BeagleBone Black" },
        { "Some Board", kSysTypeNRP, "Some Board" },
    };
    for (const Case& c : cases) {
        serve(SYSINFO, std::string(R"({"Variant":")") + c.variant + "\"}");
        auto controller = detect(PAGE);
        ASSERT_TRUE(controller) << c.variant;
        EXPECT_EQ(controller->typeId, c.typeId) << c.variant;
        EXPECT_EQ(controller->typeStr, c.typeStr) << c.variant;
        // Missing members keep the start values.
        EXPECT_EQ(controller->ranges, "0-0");
        EXPECT_EQ(controller->uuid, "Unknown");
    }
}

TEST_F(NRPDetectTest, ModeAndMultiSync) {
    struct Case {
        const char* members;
        int mode;
        bool multisync;
    };
    // Bridge, player and remote map to 1, 2 and 8. "master" is mode 2 with multisync switched on,
    // but an explicit multisync member overrides that in either direction. An unknown word, or a
    // value that is not a string, leaves mode 2.
    const Case cases[] = {
        { R"("Mode":"bridge")", 1, false },
        { R"("Mode":"player")", 2, false },
        { R"("Mode":"remote")", 8, false },
        { R"("Mode":"master")", 2, true },
        { R"("Mode":"master","multisync":false)", 2, false },
        { R"("Mode":"player","multisync":true)", 2, true },
        { R"("Mode":"sideways")", 2, false },
        { R"("Mode":["remote"])", 2, false },
    };
    for (const Case& c : cases) {
        serve(SYSINFO, std::string("{") + c.members + "}");
        auto controller = detect(PAGE);
        ASSERT_TRUE(controller) << c.members;
        EXPECT_EQ(controller->systemMode, c.mode) << c.members;
        EXPECT_EQ(controller->multisync, c.multisync) << c.members;
    }
}

TEST_F(NRPDetectTest, UnreadableSystemInformationGivesEmptyValues) {
    // The bodies fail at three depths: not JSON, JSON that is not an object, and an object whose
    // members have the wrong type or, with -3, a value no unsigned number can hold. The request
    // itself succeeded each time, so the device is still recognised, unlike after a 404.
    for (const char* body : { "not json", "[1,2]", R"({"HostName":{"a":1},"majorVersion":"x","minorVersion":-3})" }) {
        serve(SYSINFO, body);
        auto controller = detect(PAGE);
        ASSERT_TRUE(controller) << body;
        EXPECT_EQ(controller->hostname, "") << body;
        EXPECT_EQ(controller->majorVersion, 0u) << body;
        EXPECT_EQ(controller->minorVersion, 0u) << body;
    }
}

TEST_F(NRPDetectTest, FailedSystemInformationFallsThrough) {
    // The device has no system-information page: 404.
    EXPECT_FALSE(detect(PAGE));
    // The single request shows that the title was recognised and the follow-up attempted, so the
    // null result comes from the 404.
    EXPECT_EQ(requestCount(), 1u);

    // This page carries two markers. The first detector asks for its system information, gets the
    // 404 and gives way to the one that matches the heading.
    auto controller = detect(std::string(PAGE) + "<h1>HinksPix Config</h1>");
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->typeId, kSysTypeHinksPix);
    // Fields the failed detector set stay unless the next one sets them.
    EXPECT_EQ(controller->vendor, "HolidayCoro");
}

TEST_F(NRPDetectTest, NoRequestWithoutTheTitle) {
    EXPECT_FALSE(detect(""));
    // The product name by itself is not enough; the accepted page also has "- NRP" in its title.
    EXPECT_FALSE(detect("<title>Tarvel Player</title>"));
    EXPECT_EQ(requestCount(), 0u);
}

// ---- The family's own controllers -------------------------------------------

class TarvelDetectTest : public ControllerTest {
protected:
    static constexpr const char* PAGE = R"(<link rel="stylesheet" href="css/tarvel.css">)";
    static std::string status(const std::string& elements) { return "<response>" + elements + "</response>"; }
};

TEST_F(TarvelDetectTest, ProductNumbersGiveTypes) {
    struct Case {
        const char* elements;
        int typeId;
        const char* hostname;
        unsigned int major, minor;
    };
    // Product 128 is told apart by np: 48 gives 137, 16 gives 136 and 8 gives 128. For product 5
    // the type is 128 + 5 = 133. A firmware text such as "K48 2.07" is expected to yield major 2
    // and minor 0, while a plain "3.12" yields 3 and 12; an empty text yields 0 and 0.
    const Case cases[] = {
        { "<p>128</p><np>48</np><n>yard</n><fv>K48 2.07</fv>", 137, "yard", 2, 0 },
        { "<p>128</p><np>16</np><n>yard</n><fv>K16 3.1</fv>", 136, "yard", 3, 0 },
        { "<p>128</p><np>8</np><n>yard</n><fv>4.5</fv>", 128, "yard", 4, 5 },
        { "<p>5</p><n>porch</n><fv>3.12</fv>", 133, "porch", 3, 12 },
        { "<p>5</p><n>porch</n><fv></fv>", 133, "porch", 0, 0 },
    };
    for (const Case& c : cases) {
        serve("/status.xml", status(c.elements));
        auto controller = detect(PAGE);
        ASSERT_TRUE(controller) << c.elements;
        EXPECT_EQ(controller->vendor, "Tarvel");
        EXPECT_EQ(controller->typeId, c.typeId) << c.elements;
        EXPECT_EQ(controller->typeStr, MultiSync::GetTypeString((systemType)c.typeId)) << c.elements;
        EXPECT_EQ(controller->hostname, c.hostname) << c.elements;
        EXPECT_EQ(controller->majorVersion, c.major) << c.elements;
        EXPECT_EQ(controller->minorVersion, c.minor) << c.elements;
        EXPECT_EQ(controller->systemMode, 1);
    }
}

TEST_F(TarvelDetectTest, OlderControllersNameThemselvesInTheirPage) {
    // The status has no n element, so the host name can come only from the table in the page.
    // Product 3 gives type 128 + 3 = 131.
    serve("/status.xml", status("<p>3</p><fv>1.26</fv>"));
    std::string page = R"(<script src="js/cntrlr_3.js"></script><table>
        <tr><td>Name:</td><td class="v">Garage</td></tr>
        <tr><td>SW Version:</td><td class="v">Garage - 1.26</td></tr></table>)";
    auto controller = detect(page);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->typeId, 131);
    EXPECT_EQ(controller->hostname, "Garage");
    // The page's version cell reads "Garage - 1.26", yet the record must hold just the number. The
    // numeric major version below is expected to stay 0 all the same.
    EXPECT_EQ(controller->firmwareVersion, "1.26");
    EXPECT_EQ(controller->majorVersion, 0u);
}

// The answer is given through answerWith() because serve() would put a status line in front of the
// body.
TEST_F(TarvelDetectTest, HttpZeroNineStatusPageCounts) {
    // Some controllers answer with the bare body, no status line.
    answerWith({ { "/status.xml", status("<p>5</p><n>old</n><fv>2.1</fv>") } });
    auto controller = detect(PAGE);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->typeId, 133);
    EXPECT_EQ(controller->hostname, "old");
}

TEST_F(TarvelDetectTest, MarkersMustBeQuoted) {
    serve("/status.xml", status("<p>5</p>"));
    EXPECT_TRUE(detect(R"(<script src="js/tarvel_v1.js">)"));
    EXPECT_TRUE(detect(R"(<script src="js/cntrlr_12.js">)"));
    // The two accepted pages above have already caused requests, so the count is taken here and
    // the refused pages must not raise it.
    size_t before = requestCount();
    EXPECT_FALSE(detect("see css/tarvel.css or js/cntrlr_1.js"));
    // The controller script needs at least one digit after the underscore, even when the name is
    // quoted.
    EXPECT_FALSE(detect(R"(<script src="js/cntrlr_.js">)"));
    EXPECT_EQ(requestCount(), before);
}

TEST_F(TarvelDetectTest, StatusPagesThatDoNotIdentify) {
    // Both answers arrive with status 200, so it is their content that is refused. By the sum that
    // holds for product 5, 200 would give 128 + 200 = 328, above the 255 that one byte can hold.
    const char* bodies[] = {
        "<response><n>x</n></response>", // no product
        "<response><p>200</p></response>", // beyond the one-byte type codes
    };
    for (const char* body : bodies) {
        serve("/status.xml", body);
        EXPECT_FALSE(detect(PAGE)) << body;
    }
    answerWith({}); // 404
    EXPECT_FALSE(detect(PAGE));
}

// ---- SanDevices -------------------------------------------------------------

class SanDevicesDetectTest : public ControllerTest {};

TEST_F(SanDevicesDetectTest, ModelAndVersionFromThePage) {
    // The pages differ by one empty cell before the version, and either layout has to give the
    // same record.
    const char* pages[] = {
        "<h2>Controller Model E682</h2><tr><th>Firmware Version:</th></td><td></td><td>4.078</td>",
        "<h2>Controller Model E682</h2><tr><th>Firmware Version:</th></td><td>4.078</td>",
    };
    for (const char* page : pages) {
        auto controller = detect(page);
        ASSERT_TRUE(controller) << page;
        EXPECT_EQ(controller->vendor, "SanDevices");
        EXPECT_EQ(controller->typeId, 255);
        EXPECT_EQ(controller->typeStr, "E682");
        EXPECT_EQ(controller->firmwareVersion, "4.078");
        EXPECT_EQ(controller->majorVersion, 4u);
        // The part after the dot is read as a whole number, so the leading zero of "078" drops out
        // and the result is 78.
        EXPECT_EQ(controller->minorVersion, 78u);
        EXPECT_EQ(controller->systemMode, 1);
    }
    // The model without a firmware version is not enough. The count below also covers the accepted
    // pages, as everything they need is in the page.
    EXPECT_FALSE(detect("<h2>Controller Model E682</h2>"));
    EXPECT_EQ(requestCount(), 0u);
}

// ---- ESPixelStick -----------------------------------------------------------

class ESPixelStickDetectTest : public ControllerTest {
protected:
    static constexpr const char* PAGE = R"(<script src="esps.js"></script>)";
};

TEST_F(ESPixelStickDetectTest, HostNameFromTheConfiguration) {
    serve("/conf", R"({"network":{"hostname":"tree"}})");
    auto controller = detect(PAGE);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->vendor, "ESPixelStick");
    EXPECT_EQ(controller->typeId, 194);
    EXPECT_EQ(controller->typeStr, "ESPixelStick");
    EXPECT_EQ(controller->hostname, "tree");
    EXPECT_EQ(controller->systemMode, 1);

    // With no host name in the configuration the address stands in for it, port included. A name
    // that is present but empty is treated differently: NotRecognised expects null for it.
    serve("/conf", R"({"network":{}})");
    controller = detect(PAGE);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->hostname, address());
}

TEST_F(ESPixelStickDetectTest, NotRecognised) {
    serve("/conf", R"({"network":{"hostname":""}})");
    EXPECT_FALSE(detect(PAGE));
    answerWith({}); // 404
    EXPECT_FALSE(detect(PAGE));
    // The same script name without quotes is not taken as a marker.
    EXPECT_FALSE(detect("<script src=esps.js></script>"));
}

TEST_F(ESPixelStickDetectTest, ConfigurationIsOnlyFetchedOverHttp) {
    // An address from the configuration that names a local file must not
    // make the probe read that file.
    std::ofstream(Path("conf")) << R"({"network":{"hostname":"local-file"}})";
    // This address followed by "/conf" names the file just written, and its content would pass as
    // a valid configuration. A null result therefore shows that the file was not used, not that it
    // was unsuitable.
    EXPECT_FALSE(NetworkController::DetectControllerViaHTML("file://" + Dir(), PAGE));
}

// ---- AlphaPix ---------------------------------------------------------------

class AlphaPixDetectTest : public ControllerTest {};

TEST_F(AlphaPixDetectTest, ModelAndVersionFromThePage) {
    struct Case {
        const char* model;
        const char* typeStr;
    };
    // The type text is whatever follows "AlphaPix", or the port count when the page uses the
    // longer wording, so "4 Port Ethernet to SPI Controller" gives "4".
    const Case cases[] = {
        { "AlphaPix 16", "16" },
        { "AlphaPix Flex", "Flex" },
        { "AlphaPix Evolution", "Evolution" },
        { "4 Port Ethernet to SPI Controller", "4" },
    };
    for (const Case& c : cases) {
        auto controller = detect(std::string("<h1>") + c.model + "</h1>Currently Installed Firmware Version:  2.10");
        ASSERT_TRUE(controller) << c.model;
        EXPECT_EQ(controller->vendor, "HolidayCoro");
        EXPECT_EQ(controller->typeId, 254);
        EXPECT_EQ(controller->typeStr, c.typeStr);
        EXPECT_EQ(controller->majorVersion, 2u);
        // "2.10" gives minor 10, not 1: the two parts are separate whole numbers, not a decimal
        // fraction.
        EXPECT_EQ(controller->minorVersion, 10u);
    }
    // The accepted pages have two spaces before the version and this one has a single space. The
    // missing heading tags are not the cause, since EndlessDigitRunsAreReadSafely has a page
    // accepted without them.
    EXPECT_FALSE(detect("AlphaPix 16 Currently Installed Firmware Version: 2.10"));
}

// ---- HinksPix ---------------------------------------------------------------

class HinksPixDetectTest : public ControllerTest {};

TEST_F(HinksPixDetectTest, WinsOverWledAndFetchesNothing) {
    // A complete WLED answer is made available, so WLED could have claimed this page if it had
    // been asked first. The request count of 0 at the end shows that it never was.
    serve("/json/info", R"({"ver":"0.13.3","arch":"esp32"})");
    auto controller = detect("<title>WLED UI</title><h1>HinksPix Config</h1>");
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->vendor, "HolidayCoro");
    EXPECT_EQ(controller->typeId, 253);
    EXPECT_EQ(controller->typeStr, "HinksPix");
    EXPECT_EQ(controller->systemMode, 1);
    EXPECT_EQ(requestCount(), 0u);
}

// ---- DIYLEDExpress ----------------------------------------------------------

class DIYLEDExpressDetectTest : public ControllerTest {};

TEST_F(DIYLEDExpressDetectTest, NeedsTheFirmwareLine) {
    const std::string title = "<h1>DIYLEDExpress E1.31 Bridge Configuration Page</h1>";
    auto controller = detect(title + "Firmware Rev: 3.5");
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->vendor, "DIYLEDExpress");
    EXPECT_EQ(controller->typeId, 252);
    EXPECT_EQ(controller->typeStr, "E1.31 Bridge");
    EXPECT_EQ(controller->majorVersion, 3u);
    EXPECT_EQ(controller->minorVersion, 5u);
    // The same title without the firmware line gives no match, so both parts are required.
    EXPECT_FALSE(detect(title));
}

// ---- WLED -------------------------------------------------------------------

class WLEDDetectTest : public ControllerTest {
protected:
    static constexpr const char* PAGE = "<title>WLED UI</title>";
};

TEST_F(WLEDDetectTest, VersionNumbers) {
    struct Case {
        const char* version;
        unsigned int major, minor;
    };
    const Case cases[] = { { "0.13.3", 0, 13 }, { "0.13", 0, 0 }, { "14", 0, 0 }, { "", 0, 0 }, { "1.2.3.4", 1, 2 } };
    for (const Case& c : cases) {
        serve("/json/info", std::string(R"({"arch":"esp32","ver":")") + c.version + "\"}");
        auto controller = detect(PAGE);
        ASSERT_TRUE(controller) << c.version;
        EXPECT_EQ(controller->vendor, "WLED");
        EXPECT_EQ(controller->typeId, 251);
        EXPECT_EQ(controller->typeStr, "esp32");
        EXPECT_EQ(controller->firmwareVersion, c.version);
        EXPECT_EQ(controller->majorVersion, c.major) << c.version;
        EXPECT_EQ(controller->minorVersion, c.minor) << c.version;
        EXPECT_EQ(controller->systemMode, 1);
    }
}

TEST_F(WLEDDetectTest, FailedInformationIsNotRecognised) {
    // No answer has been set in this test, so the 404 default from SetUp is what the probe meets.
    EXPECT_FALSE(detect(PAGE)); // 404
    EXPECT_FALSE(detect(""));
}

TEST_F(WLEDDetectTest, SilentDeviceIsGivenUpWithinFiveSeconds) {
    answerWith({ { "/json/info", "" } }); // accepts, never answers
    auto start = Clock::now();
    EXPECT_FALSE(detect(PAGE));
    // The probe's 5 s limit, not the 30 s of the common short requests: the
    // bound sits just short of those, leaving a loaded machine five times it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
    // One request means that the probe did not try again after its time ran out.
    EXPECT_EQ(requestCount(), 1u);

    // The clock starts afresh so that the first wait is not counted. The previous device took the
    // connection and then kept quiet; this one tests the connecting stage.
    start = Clock::now();
    EXPECT_FALSE(NetworkController::DetectControllerViaHTML(TestNetNamespace::SILENT_HOST, PAGE));
    // An address that never takes the connection costs the probe's second
    // of connecting, not the 30 s of a common short request.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
}

TEST_F(WLEDDetectTest, SystemsTableStaysFreeDuringTheRequest) {
    // The device answers only once it has read the systems table; an
    // identification holding the table's lock would never get its answer.
    answerWith({});
    // Replaces the responder set by answerWith(), and gives the same answer to whatever target is
    // asked for. The call into MultiSync happens while detect() is still waiting for its reply.
    device.setResponder([](const std::string&) {
        MultiSync::INSTANCE.GetSystems(false, false);
        return TestHttpServer::response("200 OK", R"({"ver":"0.14.0","arch":"esp8266"})");
    });
    auto controller = detect(PAGE);
    ASSERT_TRUE(controller);
    // Minor 14 comes from "0.14.0", so the answer did get through while the request was running.
    EXPECT_EQ(controller->minorVersion, 14u);
}

// ---- No detector ------------------------------------------------------------

class UnknownDeviceTest : public ControllerTest {};

TEST_F(UnknownDeviceTest, NothingMatchesGivesNull) {
    // The bare words "WLED" and "HinksPix" are included because a product name somewhere in a page
    // must not count as that product's marker.
    for (const char* page : { "", "<html><body>router login</body></html>", "WLED", "HinksPix" })
        EXPECT_FALSE(detect(page)) << page;
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(UnknownDeviceTest, DumpNamesEveryField) {
    // SetUp chose a more detailed level; lowering it to DEBUG checks that the dump already appears
    // there.
    LOG_SYNC.level = LOG_LEVEL_DEBUG;
    // Only the address is given, so the dump also shows start values: the host name repeats the
    // address and the channel range is "0-0". Mode 8 has to be printed as "remote".
    NetworkController controller("10.1.2.3");
    controller.systemMode = 8;
    controller.DumpControllerInfo();
    std::string log = LogText();
    EXPECT_NE(log.find("IP              : 10.1.2.3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Hostname        : 10.1.2.3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Channel Ranges  : 0-0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("System Mode     : remote\n"), std::string::npos) << log;
}

TEST_F(UnknownDeviceTest, EndlessDigitRunsAreReadSafely) {
    // A page from anyone on the network: long runs of digits once overflowed
    // the stack of the expression matcher.
    const std::string digits(50000, '7');
    struct Case {
        std::string page;
        bool recognised;
    };
    // The refused pages have the shape of real markers and differ from accepted ones in the length
    // of their digit runs. The script page must also cause no status request, as the count at the
    // end stays 0.
    const Case cases[] = {
        { "<script src=\"js/cntrlr_" + digits + ".js\">", false },
        { "Controller Model E" + digits + " Firmware Version:</th></td><td>" + digits + "." + digits + "</td>", false },
        { digits + " Port Ethernet to SPI Controller", false },
        // The version's first digits are taken; its number stops at the largest.
        { "AlphaPix " + digits + " Currently Installed Firmware Version:  " + digits, true },
        { "DIYLEDExpress E1.31 Bridge Configuration Page Firmware Rev: " + digits, true },
    };
    for (const Case& c : cases) {
        auto controller = detect(c.page);
        // The message shows just the first 40 characters, as a page holds 50,000 digits or more.
        // ASSERT_EQ stops the test on a mismatch.
        ASSERT_EQ(controller != nullptr, c.recognised) << c.page.substr(0, 40);
        if (controller) {
            // The run of sevens is far beyond 32 bits, so the number is held at 2^32 - 1 =
            // 4294967295 and does not wrap round to some smaller value.
            EXPECT_EQ(controller->majorVersion, 4294967295u);
        }
    }
    EXPECT_EQ(requestCount(), 0u);
}
