#pragma once
// The product family's boards on SPI port 0: detection and configuration.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Probes SPI port 0 for a family board; with a non-zero `configure` also sets
// the board's SPI clock and sends its stored configuration. 1 when a board
// answered, else 0.
int DetectTarvelHardware(int configure);

// A datagram of the family's configuration protocol (first byte 0x55 or 0xCC)
// that arrived on `socket` from `sender` at the local address `local` (0 when
// unknown). Only `length` bytes of `data` are the datagram. Logged; the
// protocol itself is not served yet.
void ProcessTarvelPacket(int socket, const sockaddr_in& sender, in_addr_t local, const uint8_t* data,
                         size_t length);
