#pragma once
// The daemon's HTTP API server on TCP port 32322 and the resources it serves.

class APIServer {
public:
    APIServer();
    // Stops the server and unregisters its resources.
    ~APIServer();

    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Starts serving without blocking the caller; false when the server did not start.
    bool Init();
};
