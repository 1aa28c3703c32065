#pragma once
// What the probe test outputs (libnrp-co-TestProbe.so) were asked to do.

#include <dlfcn.h>

#include <memory>
#include <string>

// The probe outputs' calls since the last time, one line each; empty while
// the probe library is not loaded.
inline std::string TakeProbeEvents() {
    void* handle = dlopen("libnrp-co-TestProbe.so", RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return "";
    auto take = reinterpret_cast<std::string* (*)()>(dlsym(handle, "takeProbeEvents"));
    std::unique_ptr<std::string> events(take());
    dlclose(handle);
    return *events;
}
