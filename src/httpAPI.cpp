// The HTTP API server's life: start, resource registration and teardown.

#include "httpAPI.h"

APIServer::APIServer() {
}

APIServer::~APIServer() {
}

bool APIServer::Init() {
    return false;
}
