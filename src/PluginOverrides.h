#pragma once
// Whether a plug-in has a body of its own for an operation of its interfaces,
// for the host to skip those that keep the base body without calling them.

#include <cstddef>
#include <cstring>

#include "Plugin.h"

namespace NRPPlugins {

namespace detail {
// The base bodies are defined once, in nrpcore, so these instances' tables
// hold the same addresses as those of any plug-in library's classes.
struct BasePlugin : Plugin {
    BasePlugin() : Plugin("") {}
};

template <class Interface>
const Interface& baseInstance() {
    static const Interface base;
    return base;
}

template <>
inline const Plugin& baseInstance<Plugin>() {
    static const BasePlugin base;
    return base;
}
}

// Compares `object`'s virtual table slot for `operation` with that of an
// instance of the interface itself; under the Itanium C++ ABI a pointer to a
// virtual member holds one more than the slot's byte offset.
template <class Interface, class Operation>
bool overrides(const Interface* object, Operation Interface::*operation) {
    static_assert(sizeof(operation) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    memcpy(words, &operation, sizeof(words));
    ptrdiff_t slotOffset = words[0] - 1;
    auto body = [slotOffset](const Interface* instance) {
        const char* table = *reinterpret_cast<const char* const*>(instance);
        return *reinterpret_cast<const void* const*>(table + slotOffset);
    };
    return body(object) != body(&detail::baseInstance<Interface>());
}

}
