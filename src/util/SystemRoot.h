#pragma once
// Where this process finds the system's hardware files (/sys, /dev,
// /proc/device-tree, /lib/firmware, /boot and the like). On a board the root
// is "/"; a simulated board is a prepared tree somewhere else, named by the
// environment variable NRP_SYSTEM_ROOT at start or set by a test in-process.

#include <string>

// The root, without a trailing '/' ("" for the real "/").
const std::string& systemRoot();
// Moves the root for the rest of the process; "" or "/" is the real root.
void setSystemRoot(const std::string& root);
// `absolutePath` (beginning with '/') below the root.
std::string systemPath(const std::string& absolutePath);
