// The GPIO input manager. No inputs are configured yet, so there is nothing
// to watch.

#include "gpio/GPIOManager.h"

GPIOManager GPIOManager::INSTANCE;

GPIOManager::GPIOManager() {
}

GPIOManager::~GPIOManager() {
}

void GPIOManager::Initialize(std::map<int, std::function<bool(int)>>& callbacks) {
}

void GPIOManager::CheckGPIOInputs() {
}

void GPIOManager::Cleanup() {
}

std::shared_ptr<httpserver::http_response> GPIOManager::render(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}
