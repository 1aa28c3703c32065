#pragma once
// The GPIO input manager: the enabled pins of config/gpio.json, read once per
// main-loop pass; a pin going high runs its entry's "rising" command, going
// low its "falling" command. Also the HTTP resource at /gpio.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "httpserver/http_resource.h"

class PinCapabilities;

class GPIOManager : public httpserver::http_resource {
public:
    static GPIOManager INSTANCE;

    GPIOManager();
    ~GPIOManager() override;

    GPIOManager(const GPIOManager&) = delete;
    GPIOManager& operator=(const GPIOManager&) = delete;

    // Sets up the inputs of the media directory's config/gpio.json. They are
    // polled, so no descriptor joins the main loop's map.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // Replaces the inputs with the enabled entries of `path`, each pin
    // configured as an input; entries that cannot be used are skipped with a
    // log line.
    void Load(const std::string& path);
    // Runs the command of every input whose level changed since the last look.
    void CheckGPIOInputs();
    // Forgets every input.
    void Cleanup();

    // No GPIO routes exist: every request is answered 404.
    std::shared_ptr<httpserver::http_response> render(const httpserver::http_request& request) override;

private:
    struct Input {
        const PinCapabilities* pin;
        // Command objects; null when the entry has none for that edge.
        Json::Value rising;
        Json::Value falling;
        bool level;
    };

    std::vector<Input> inputs;
};
