#pragma once
// Building the PRU programs of the BeagleBone outputs: the outside build
// scripts read headers at fixed names under /tmp and leave the program image
// at a fixed name there. Root does this in a folder every user can write, so
// each file is made fresh and nothing is followed through a link.

#include <string>
#include <vector>

namespace Json {
class Value;
}
class PinCapabilities;

// Replaces the file at `path` with `contents`: whatever had that name goes,
// and the file is created anew, exclusively and without following a link.
// False after an error line.
bool writeBuildFile(const std::string& path, const std::string& contents);

// Runs "/bin/bash `script` `options`..." to its end, with the old `images`
// removed first, so that only what this run built can be loaded. True when
// the script exited with 0 and left each image as a regular file; otherwise
// false after an error line. `caller` names the output in the debug line
// that shows the arguments.
bool buildPRUProgram(const std::string& caller, const std::string& script, const std::vector<std::string>& options,
                     const std::vector<std::string>& images);

// Whether a layout name from the configuration may become part of a file
// name: one with "/" or ".." could reach files outside the layout folders.
// Logs why not, naming the `key` it came from.
bool isLayoutName(const std::string& key, const std::string& name);

// The pin named by "pin" of element `index` of a layout's pin list, or the
// board's null pin when the list, the element or the name is missing or of
// another type.
const PinCapabilities& layoutPin(const Json::Value& pins, unsigned int index);
