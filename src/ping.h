#pragma once
// One ICMP echo request and its round trip, so network outputs can tell
// whether a controller answers.

#include <string>

// Sends one echo request to `host` (a dotted IPv4 address or a host name) and
// waits up to `timeoutMs` for the reply. Returns the round-trip time in
// microseconds (at least 1), 0 when no reply came in time, or -1 on an error,
// which is written to standard error.
int ping(const std::string& host, int timeoutMs);

// Closes the socket the calls share; the next call opens a new one. A socket
// stays in the network namespace it was opened in, so a process that moves
// to another namespace calls this before pinging there.
void pingCloseSocket();
