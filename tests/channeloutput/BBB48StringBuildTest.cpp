// What the pixel-string output hands its PRU build scripts, byte for byte:
// the pin header of a core's slots and the chain of byte-position checks
// generated from the strings' pin commands.

#include "channeloutput/BBB48StringBuild.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "channeloutput/PixelString.h"
#include "common.h"
#include "support/SimulatedBoard.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

// Checks the text that two generators produce for the PRU build. For the check chain, small JSON
// ports become initialized PixelString objects, and the expected assembly is put together from the
// same few fragments: a compare, the pin commands, the address of the next check and a return. For
// the pin header, a slot list and a board layout are turned into defines on a simulated board.
// Both generators also append to a caller's option list, which the tests compare as well.
Json::Value parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonQuietly(text, value)) << text;
    return value;
}

// A port of `pixels` pixels in `count` strings each (RGB unless `order` says otherwise).
std::string port(int number, int pixels, int count = 1, const std::string& order = "RGB",
                 const std::string& more = "") {
    std::string strings;
    for (int i = 0; i < count; i++)
        strings += std::string(i ? "," : "") + "{\"pixelCount\":" + std::to_string(pixels) + ",\"colorOrder\":\"" +
                   order + "\"}";
    // The extra text follows the closing bracket directly, so it has to bring its own leading
    // comma.
    return "{\"portNumber\":" + std::to_string(number) + ",\"virtualStrings\":[" + strings + "]" + more + "}";
}

// Owns the strings of one case and offers them as raw pointers, which are valid only while this
// object lives.
class Ports {
public:
    explicit Ports(const std::vector<std::string>& configs) {
        for (const std::string& config : configs) {
            owned.push_back(std::make_unique<PixelString>(true));
            EXPECT_TRUE(owned.back()->Init(parse(config))) << config;
            pointers.push_back(owned.back().get());
        }
    }
    const std::vector<PixelString*>& all() const { return pointers; }

private:
    // Held through unique_ptr, so growth of the vector does not move the strings the raw pointers
    // refer to.
    std::vector<std::unique_ptr<PixelString>> owned;
    std::vector<PixelString*> pointers;
};

// Slot names count from 1, while the slot list is indexed from 0: the port at index 1 is cleared
// as o2.
std::string clr(int n) {
    std::string o = "o" + std::to_string(n);
    return "        CLR GPIO_MASK(" + o + "_gpio), GPIO_MASK(" + o + "_gpio), " + o + "_pin\n";
}
std::string set(int n) {
    std::string o = "o" + std::to_string(n);
    return "        SET GPIO_MASK(" + o + "_gpio), GPIO_MASK(" + o + "_gpio), " + o + "_pin\n";
}
// The end of a chain: a label that only returns, with no compare and no pin command.
std::string last(const std::string& label) {
    return "\nCHECK_" + label + ":\n    RET\n\n";
}
// Stores the address of the following check, so that a later call continues there instead of
// walking the chain from its start.
std::string next(const std::string& label) {
    return "        LDI next_check, $CODE(CHECK_" + label + ")\n";
}
// The target of the QBNE: when the byte position does not match, nothing is changed and next_check
// keeps its value.
std::string skip(const std::string& label) {
    return "skip_" + label + ":\n        RET\n";
}

TEST(BBB48StringBuildTest, CheckChainsCompareEachKeyInTheFormItsSizeNeedsAndNameTheSlotOfEachCommand) {
    struct Case {
        const char* what;
        std::vector<std::string> ports;
        // Each entry is an index into the ports, with -1 for an empty slot.
        std::vector<int> slots;
        // The longest string in bytes, which also labels the final check: 100 RGB pixels give 300.
        int maxLen;
        std::string prefix;
        std::string chain;
        std::string firstCheck;
    };
    // A port that reaches the maximum gets no command of its own, as the final check covers that
    // position. The key's size picks the instruction: 255 still fits QBNE's 8-bit immediate, 256
    // needs LDI into r8, and 14 * 1600 * 3 = 67200 exceeds LDI's 16 bits and needs LDI32. With the
    // receiver, the pin is cleared at 18 and set again at 36, so 300 bytes of pixels end at 336.
    const std::vector<Case> cases = {
        { "one string: only the end", { port(0, 100) }, { 0 }, 300, "", last("300"), "CHECK_300" },
        { "a shorter string in slot 2", { port(0, 100), port(1, 50) }, { 0, 1, -1, -1 }, 300, "",
          "\nCHECK_150:\n    QBNE skip_150, cur_data, 150\n" + clr(2) + next("300") + skip("150") + last("300"),
          "CHECK_150" },
        { "255 compares directly, 256 through r8", { port(0, 255, 1, "W"), port(1, 256, 1, "W"), port(2, 300, 1, "W") },
          { 0, 1, 2, -1 }, 300, "",
          "\nCHECK_255:\n    QBNE skip_255, cur_data, 255\n" + clr(1) + next("256") + skip("255") +
              "\nCHECK_256:\n    LDI r8, 256\n    QBNE skip_256, cur_data, r8\n" + clr(2) + next("300") + skip("256") +
              last("300"),
          "CHECK_255" },
        { "above 65535 through LDI32", { port(0, 1600, 14), port(1, 1600, 15) }, { 0, 1, -1, -1 }, 72000, "",
          "\nCHECK_67200:\n    LDI32 r8, 67200\n    QBNE skip_67200, cur_data, r8\n" + clr(1) + next("72000") +
              skip("67200") + last("72000"),
          "CHECK_67200" },
        { "two strings ending together share a key", { port(0, 10), port(1, 10), port(2, 20) }, { 0, 1, 2, -1 }, 60,
          "", "\nCHECK_30:\n    QBNE skip_30, cur_data, 30\n" + clr(1) + clr(2) + next("60") + skip("30") + last("60"),
          "CHECK_30" },
        { "a port number no slot holds names the slot after it", { port(0, 100), port(7, 50) }, { 0, 1, -1, -1 },
          300, "", "\nCHECK_150:\n    QBNE skip_150, cur_data, 150\n" + clr(8) + next("300") + skip("150") + last("300"),
          "CHECK_150" },
        { "core 0's prefix", { port(0, 10), port(1, 10), port(2, 30) }, { 2, -1, -1, -1 }, 90, "GPIO0_",
          last("GPIO0_90"), "CHECK_GPIO0_90" },
        { "a smart receiver's gap", { port(0, 100, 1, "RGB", R"(,"differentialType":1)") }, { 0, -1, -1, -1 }, 336,
          "",
          "\nCHECK_18:\n    QBNE skip_18, cur_data, 18\n" + clr(1) + next("36") + skip("18") +
              "\nCHECK_36:\n    QBNE skip_36, cur_data, 36\n" + set(1) + next("336") + skip("36") + last("336"),
          "CHECK_18" },
        { "no string in the slots", { port(0, 10) }, { -1, -1, -1, -1 }, 0, "", "", "NO_PIXELS_CHECK" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ports ports(c.ports);
        // An option already in the list shows that the generator appends and does not replace.
        std::vector<std::string> options = { "-DEARLIER" };
        EXPECT_EQ(stringCheckChain(c.slots, ports.all(), c.maxLen, c.prefix, options), c.chain);
        EXPECT_EQ(options, (std::vector<std::string>{ "-DEARLIER", "-DFIRST_CHECK=" + c.firstCheck }));
    }
}

TEST(BBB48StringBuildTest, ThePinHeaderDefinesTheBankAndBitOfEachFilledSlotAndEmptySlotsBecomeOptions) {
    SimulatedBoard board;
    // Device-tree strings end in a zero byte, which the std::string needs added explicitly.
    board.write("/proc/device-tree/model", std::string("TI AM335x BeagleBone Black") + '\0');
    PinCapabilities::InitGPIO("NRPD", new BBBPinProvider());
    Json::Value layout = parse(R"({"outputs":[{"pin":"P8-11"},{"pin":"P9-11"},{"pin":"P8-03"},{"pin":"nowhere"}]})");
    std::vector<std::string> options = { "-DOUTPUTS=8" };
    // Slots and outputs are numbered independently: slot 3 takes output 2, P8-03, and slot 4 takes
    // output 1, P9-11. Slot 6 asks for output 7 although the layout has only four.
    EXPECT_EQ(stringPinHeader({ 0, -1, 2, 1, 3, 7, -1, -1 }, layout, options),
              "#define o1_gpio  1\n#define o1_pin  13\n\n"
              "#define o3_gpio  1\n#define o3_pin  6\n\n"
              "#define o4_gpio  0\n#define o4_pin  30\n\n"
              // A pin the board lacks, and one the layout lacks: the null pin.
              "#define o5_gpio  0\n#define o5_pin  0\n\n"
              "#define o6_gpio  0\n#define o6_pin  0\n\n");
    // Only a -1 slot becomes a NOOUT option, numbered from 1; slots whose pin cannot be found keep
    // their defines.
    EXPECT_EQ(options, (std::vector<std::string>{ "-DOUTPUTS=8", "-DNOOUT2", "-DNOOUT7", "-DNOOUT8" }));

    // Layouts of another shape name no pin, and break nothing.
    const std::string nullPins = "#define o1_gpio  0\n#define o1_pin  0\n\n#define o2_gpio  0\n#define o2_pin  0\n\n";
    // In turn: entries that are not objects or whose pin is a number, outputs as an object, and a
    // root that is an array or a plain number.
    for (const char* odd : { R"({"outputs":[5,{"pin":3}]})", R"({"outputs":{"pin":"P8-11"}})", "[1]", "7" }) {
        SCOPED_TRACE(odd);
        options.clear();
        EXPECT_EQ(stringPinHeader({ 0, 1 }, parse(odd), options), nullPins);
        // Both slots are filled, so even an unusable layout must not mark them as empty.
        EXPECT_TRUE(options.empty());
    }
    // The provider is static state that would outlive this test and its simulated board.
    PinCapabilities::InitGPIO("NRPD", nullptr);
}

} // namespace
