#pragma once
// The daemon's own unit: start-up, options, main loop, shutdown and restart.

#include <atomic>

namespace Json {
class Value;
}

// The main loop runs while this is non-zero; the shutdown handler clears it.
extern std::atomic<int> runMainNRPDLoop;
// Execute the daemon again once it has stopped.
extern std::atomic<bool> restartNRPD;

int parseArguments(int argc, char** argv);
void usage(const char* programPath);
void CreateDaemon();
void ShutdownNRPDCallback(bool restart);
void WriteRuntimeInfoFile(Json::Value systems);
void MainLoop();
