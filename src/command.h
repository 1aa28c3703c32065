#pragma once
// The legacy command socket: a UNIX datagram socket at /run/nrpd/NRPD (linked
// from /tmp/NRPD) that takes the short comma-separated command words of the
// command-line client.

#include <ctime>
#include <string>

// Wall-clock seconds when the socket was opened; the uptime word answers from it.
extern time_t nrpdStartTime;

// Opens and binds the socket and returns its descriptor for the main loop;
// ends the process with status 1 when that is impossible.
int Command_Initialize();
// Main-loop callback: handles every datagram waiting on the socket.
void CommandProc();
// Runs one line of command words (from the socket or from another player);
// words not listed in it are dropped unanswered.
void ProcessCommand(const std::string& request);
// Closes the socket and removes its file; does nothing once closed.
void CloseCommand();
