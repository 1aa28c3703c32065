/*
 * Keeps one root string for the whole process, filled from the environment on first use, and puts
 * it in front of absolute paths.
 */
#include "util/SystemRoot.h"

#include <cstdlib>

static std::string trimmedRoot(std::string root) {
    // Strips repeated slashes too: "/sim//" becomes "/sim" and "/" becomes "", so joining "/sys"
    // gives no double slash.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

static std::string& rootHolder() {
    static std::string root = [] {
        const char* fromEnvironment = getenv("NRP_SYSTEM_ROOT");
        return trimmedRoot(fromEnvironment ? fromEnvironment : "");
    }();
    return root;
}

const std::string& systemRoot() {
    return rootHolder();
}

void setSystemRoot(const std::string& root) {
    rootHolder() = trimmedRoot(root);
}

std::string systemPath(const std::string& absolutePath) {
    return rootHolder() + absolutePath;
}
