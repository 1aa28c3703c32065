#pragma once
// The legacy command socket: a UNIX datagram socket at /run/nrpd/NRPD (linked
// from /tmp/NRPD) that takes the short comma-separated command words of the
// command-line client and of MultiSync command packets.

#include <ctime>
#include <string>

// Wall-clock seconds when the socket was opened; the uptime word answers from it.
extern time_t nrpdStartTime;

// Opens and binds the socket and returns its descriptor for the main loop;
// ends the process with status 1 when that is impossible. The folder and the
// socket are open to root and to the group of the system user "nrp" only.
int Command_Initialize();
// Main-loop callback: answers every datagram waiting on the socket, each with
// one datagram to its sender.
void CommandProc();
// Runs one line of command words and returns its answer: one line of
// comma-separated values led by the daemon mode and a success flag (a few
// words answer other text). Every request gets an answer.
std::string ProcessCommand(const std::string& request);
// Closes the socket and removes its file; does nothing once closed.
void CloseCommand();
