#pragma once
// The network input bridge: E1.31, Art-Net and DDP data received for the
// configured input universes, handed to the sequence as bridge data.

#include <cstdint>
#include <functional>
#include <map>

namespace Json {
class Value;
}

// Opens the bridge's sockets and adds their callbacks to the main loop's
// descriptor map; a callback returns true when a frame should go out at once.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks);
// Closes the sockets that Bridge_Initialize opened (the Art-Net socket too)
// and drops every Art-Net opcode handler.
void Bridge_Shutdown();

// The process-wide Art-Net socket on UDP 6454, made on first use; the
// Art-Net output sends through it so its packets leave from port 6454.
// -1 when the port cannot be had.
int CreateArtNetSocket();

// An Art-Net opcode handler gets the datagram, its length and the receive
// time (ms); it returns true when a frame should go out at once.
using ArtNetOpcodeHandler = std::function<bool(const uint8_t* packet, int length, uint64_t receivedMS)>;
void AddArtNetOpcodeHandler(int opcode, ArtNetOpcodeHandler handler);
void RemoveArtNetOpcodeHandler(int opcode);

// ---- Statistics, read by the HTTP status resource -------------------------
// {"universes": [{"id", "startChannel", "bytesReceived", "packetsReceived",
// "errors"}, ...]} with DDP, per-universe, error, ignored and sync rows.
Json::Value GetE131UniverseBytesReceived();
// Zeroes the per-universe and DDP counters and the E1.31 error count.
void ResetBytesReceived();
// True once any received packet has been stored.
bool HasBridgeData();
// Seconds since the last stored packet (since start-up when none).
double GetSecondsFromInputPacket();
// One debug line per configured input universe.
void InputUniversesPrint();
