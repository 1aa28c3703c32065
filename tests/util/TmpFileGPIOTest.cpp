// Tests of the simulated file pins, in a private /tmp so the machine's files
// are never touched.

#include "util/TmpFileGPIO.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common.h"
#include "support/TestMountNamespace.h"

namespace {

// Each test installs its own provider inside the private /tmp, and the pin table is shared by the
// process, so the fixture resets it afterwards.
class TmpFileGPIOTest : public ::testing::Test {
protected:
    void TearDown() override { PinCapabilities::InitGPIO("NRPD", nullptr); }

    // Runs the body with its own /tmp and turns a non-empty result into a skip. GTEST_SKIP returns
    // from this helper only, so a test has to do all its work inside the body.
    void inPrivateTmp(const std::function<void()>& body) {
        std::string skipped = runWithPrivateRunAndTmp(body);
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }
};

TEST_F(TmpFileGPIOTest, TwentyPinsAreFoundByNameAndNumberAndNothingElseIs) {
    inPrivateTmp([] {
        PinCapabilities::InitGPIO("NRPD", new TmpFilePinProvider());
        // The two ends of the range stand for the rest: 20 must give name TF-20, GPIO number 20
        // and file /tmp/GPIO-TF-20.
        for (int i : { 1, 20 }) {
            const PinCapabilities& pin = PinCapabilities::getPinByName("TF-" + std::to_string(i));
            ASSERT_NE(pin.ptr(), nullptr);
            EXPECT_EQ(pin.kernelGpio, static_cast<uint32_t>(i));
            // Comparing addresses shows that both lookups lead to one object, not to equal copies.
            EXPECT_EQ(&PinCapabilities::getPinByGPIO(i), &pin);
            EXPECT_EQ(dynamic_cast<const TmpFilePinCapabilities&>(pin).file, "/tmp/GPIO-TF-" + std::to_string(i));
        }
        // A miss still yields a valid reference, to one shared null pin, so callers detect it
        // through ptr(). The cases sit just outside the range (0 and 21), and "tf-1" shows that
        // names are case-sensitive.
        for (const PinCapabilities* none :
             { &PinCapabilities::getPinByName("TF-0"), &PinCapabilities::getPinByName("TF-21"),
               &PinCapabilities::getPinByName("tf-1"), &PinCapabilities::getPinByGPIO(0),
               &PinCapabilities::getPinByGPIO(21), &PinCapabilities::getPinByGPIO(-1),
               &PinCapabilities::getPinByUART("ttyS1-tx"), &PinCapabilities::getPinByUART("") }) {
            EXPECT_EQ(none, &NULL_TMPFILE_INSTANCE);
            EXPECT_EQ(none->ptr(), nullptr);
        }
        std::vector<std::string> names = PinCapabilities::getPinNames();
        ASSERT_EQ(names.size(), 20u);
        EXPECT_EQ(names.front(), "TF-1");
        EXPECT_EQ(names.back(), "TF-20");
    });
}

TEST_F(TmpFileGPIOTest, APinsLevelIsItsFileForThisProcessAndOthers) {
    inPrivateTmp([] {
        PinCapabilities::InitGPIO("NRPD", new TmpFilePinProvider());
        const PinCapabilities& pin = PinCapabilities::getPinByName("TF-3");
        EXPECT_FALSE(pin.getValue());
        // The umask decides the mode of a new file, so it is fixed here to make the 0644 below
        // independent of the caller: 0666 without the 022 bits is 0644. It applies to the whole
        // process and is put back straight after.
        mode_t mask = umask(022);
        pin.setValue(true);
        umask(mask);
        struct stat status {};
        ASSERT_EQ(stat("/tmp/GPIO-TF-3", &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0644u);
        EXPECT_TRUE(pin.getValue());
        pin.setValue(true);
        EXPECT_TRUE(pin.getValue());
        // The pin is high at this point, so configuring it as a non-output has to remove the file
        // and thereby read low.
        EXPECT_EQ(pin.configPin("pwm", false), 0);
        EXPECT_FALSE(pin.getValue());
        EXPECT_FALSE(FileExists("/tmp/GPIO-TF-3"));
        // Setting low when the file is already gone must be harmless.
        pin.setValue(false);
        EXPECT_FALSE(pin.getValue());

        // Someone else makes and removes TF-7's file.
        const PinCapabilities& seven = PinCapabilities::getPinByGPIO(7);
        EXPECT_FALSE(seven.getValue());
        // Opening the stream creates an empty file, so existence alone means high. The reads
        // before and after show that the level is looked up each time and not remembered.
        std::ofstream("/tmp/GPIO-TF-7").close();
        EXPECT_TRUE(seven.getValue());
        ASSERT_EQ(unlink("/tmp/GPIO-TF-7"), 0);
        EXPECT_FALSE(seven.getValue());

        // The file pins have no pulls, no chip line and no PWM.
        EXPECT_FALSE(pin.supportsPullUp() || pin.supportsPullDown() || pin.supportsGpiod() || pin.supportPWM());
        EXPECT_EQ(pin.toJSON()["supportsPullUp"], false);
    });
}

TEST_F(TmpFileGPIOTest, ASecondSetUpKeepsEveryPinHandedOutUsable) {
    inPrivateTmp([] {
        PinCapabilities::InitGPIO("NRPD", new TmpFilePinProvider());
        const PinCapabilities& five = PinCapabilities::getPinByName("TF-5");
        PinCapabilities::InitGPIO("NRPD", new TmpFilePinProvider());
        // Callers hold pins by reference, so a second set-up must hand out the same objects, not
        // replacements.
        EXPECT_EQ(&PinCapabilities::getPinByName("TF-5"), &five);
        EXPECT_EQ(PinCapabilities::getPinNames().size(), 20u);
        // Also with no board at all, the pin a caller kept still works.
        PinCapabilities::InitGPIO("NRPD", nullptr);
        // The table no longer has a provider, yet the reference must stay valid and still drive
        // its file.
        five.setValue(true);
        EXPECT_TRUE(five.getValue());
        EXPECT_TRUE(FileExists("/tmp/GPIO-TF-5"));
    });
}

}
