#pragma once
// What the pixel-string output hands its PRU build scripts for one core:
// the pins of the core's output slots, and the chain of byte-position checks
// (PRU assembly) at which each output's data pin goes off or back on.

#include <string>
#include <vector>

namespace Json {
class Value;
}
class PixelString;

// The "#define o<x>_gpio/_pin" lines of every slot holding a string, its pin
// taken from layout "outputs"[string]"pin"; each empty slot x (from 1) adds
// "-DNOOUT<x>" to `options` instead.
std::string stringPinHeader(const std::vector<int>& slots, const Json::Value& layout,
                            std::vector<std::string>& options);

// The check chain of the strings in `slots` (indexes into `strings`, -1 for
// none) whose frames are `maxLen` bytes per output, with labels starting
// "CHECK_" + `prefix`; adds the "-DFIRST_CHECK=" option to `options`.
std::string stringCheckChain(const std::vector<int>& slots, const std::vector<PixelString*>& strings, int maxLen,
                             const std::string& prefix, std::vector<std::string>& options);
