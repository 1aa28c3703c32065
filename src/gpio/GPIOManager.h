#pragma once
// The GPIO input manager: configured input pins watched from the main loop.

#include <functional>
#include <map>

class GPIOManager {
public:
    static GPIOManager INSTANCE;

    GPIOManager();
    ~GPIOManager();

    GPIOManager(const GPIOManager&) = delete;
    GPIOManager& operator=(const GPIOManager&) = delete;

    // Adds the descriptors of edge-triggered inputs, with their callbacks, to
    // the main loop's map.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // Polls the inputs that have no descriptor; once per main-loop pass.
    void CheckGPIOInputs();
    // Releases every input.
    void Cleanup();
};
