#pragma once
// The GPIO input manager: configured input pins watched from the main loop.
// Also the HTTP resource at /gpio.

#include <functional>
#include <map>
#include <memory>

#include "httpserver/http_resource.h"

class GPIOManager : public httpserver::http_resource {
public:
    static GPIOManager INSTANCE;

    GPIOManager();
    ~GPIOManager() override;

    GPIOManager(const GPIOManager&) = delete;
    GPIOManager& operator=(const GPIOManager&) = delete;

    // Adds the descriptors of edge-triggered inputs, with their callbacks, to
    // the main loop's map.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // Polls the inputs that have no descriptor; once per main-loop pass.
    void CheckGPIOInputs();
    // Releases every input.
    void Cleanup();

    // No GPIO routes exist yet: every request is answered 404.
    std::shared_ptr<httpserver::http_response> render(const httpserver::http_request& request) override;
};
