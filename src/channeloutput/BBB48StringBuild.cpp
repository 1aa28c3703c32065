/*
 * Turns one core's slot list into text for the PRU assembler: pin defines for the slots that hold
 * a string, and a chain of checks that switch data pins at given byte positions. Both functions
 * number outputs from 1 by slot, not by string, so they must be given the same padded list for
 * their names to match. Options for the build script are appended to the caller's vector along the
 * way.
 */
#include "channeloutput/BBB48StringBuild.h"

#include <algorithm>
#include <map>

#include <json/json.h>

#include "channeloutput/PRUProgramBuild.h"
#include "channeloutput/PixelString.h"
#include "util/GPIOUtils.h"

std::string stringPinHeader(const std::vector<int>& slots, const Json::Value& layout,
                            std::vector<std::string>& options) {
    const Json::Value& outputs = layout.isObject() ? layout["outputs"] : Json::Value::nullSingleton();
    std::string header;
    for (size_t x = 0; x < slots.size(); x++) {
        std::string n = std::to_string(x + 1);
        if (slots[x] < 0) {
            options.push_back("-DNOOUT" + n);
            continue;
        }
        const PinCapabilities& pin = layoutPin(outputs, slots[x]);
        header += "#define o" + n + "_gpio  " + std::to_string(pin.gpioChip) + "\n";
        header += "#define o" + n + "_pin  " + std::to_string(pin.gpioLine) + "\n\n";
    }
    return header;
}

std::string stringCheckChain(const std::vector<int>& slots, const std::vector<PixelString*>& strings, int maxLen,
                             const std::string& prefix, std::vector<std::string>& options) {
    // Each command names its port; the program knows the port by the first slot holding that string.
    auto slotOf = [&](uint32_t port) {
        // With slots { 4, 7 }, port 7 is in the second slot and gives "2", so its command uses
        // o2_gpio and o2_pin.
        auto found = std::find(slots.begin(), slots.end(), int(port));
        return std::to_string(found == slots.end() ? port + 1 : (found - slots.begin()) + 1);
    };
    std::map<uint32_t, std::vector<GPIOCommand>> byOffset;
    for (int s : slots) {
        if (s < 0)
            continue;
        for (const GPIOCommand& command : strings[s]->gpioCommands)
            byOffset[command.offset].push_back(command);
    }
    if (byOffset.empty()) {
        options.push_back("-DFIRST_CHECK=NO_PIXELS_CHECK");
        return "";
    }
    options.push_back("-DFIRST_CHECK=CHECK_" + prefix + std::to_string(byOffset.begin()->first));

    std::string chain;
    for (auto key = byOffset.begin(); key != byOffset.end(); ++key) {
        std::string k = std::to_string(key->first);
        std::string label = prefix + k;
        chain += "\nCHECK_" + label + ":\n";
        if (key->first == uint32_t(maxLen)) {
            chain += "    RET\n\n";
            continue;
        }
        // QBNE takes an immediate operand of at most 255; larger positions go through r8, loaded
        // with LDI up to 65535 and LDI32 above.
        if (key->first <= 255) {
            chain += "    QBNE skip_" + label + ", cur_data, " + k + "\n";
        } else {
            chain += std::string(key->first <= 65535 ? "    LDI r8, " : "    LDI32 r8, ") + k + "\n";
            chain += "    QBNE skip_" + label + ", cur_data, r8\n";
        }
        for (const GPIOCommand& command : key->second) {
            std::string n = slotOf(command.port);
            chain += std::string(command.set ? "        SET" : "        CLR") + " GPIO_MASK(o" + n +
                     "_gpio), GPIO_MASK(o" + n + "_gpio), o" + n + "_pin\n";
        }
        // Every string ends with a command at its length, so the longest one ends the chain.
        auto next = std::next(key);
        // A check hands over to the next higher position once it has fired: for positions 300 and
        // 450, CHECK_300 sets next_check to CHECK_450 when cur_data is 300. The map's ascending
        // order makes this work.
        chain += "        LDI next_check, $CODE(CHECK_" + prefix +
                 std::to_string(next == byOffset.end() ? key->first : next->first) + ")\n";
        chain += "skip_" + label + ":\n        RET\n";
    }
    return chain;
}
