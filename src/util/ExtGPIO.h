#pragma once
// Extension GPIO pins driven by number from the command socket: "Input" and
// "Output" pins of the board's pin table, configured and set one at a time.

#include <string>

// Configures the pin with that kernel GPIO number as "Input" or "Output".
// 0 on success; -1 for a pin the board does not have or any other mode.
int SetupExtGPIO(int gpio, const std::string& mode);
// "Output" drives the pin to `value` (any non-zero is high) and answers the
// level set; "Input" answers the level read and ignores `value`. -1 for a
// pin the board does not have or any other mode.
int ExtGPIO(int gpio, const std::string& mode, int value);
