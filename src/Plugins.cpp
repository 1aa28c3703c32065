// The plug-in host's start, shutdown and main-loop descriptors.

#include "Plugins.h"

PluginManager PluginManager::INSTANCE;

PluginManager::~PluginManager() {
    Cleanup();
}

void PluginManager::init() {
}

void PluginManager::loadUserPlugins() {
}

void PluginManager::Cleanup() {
}

void PluginManager::addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks) {
}
