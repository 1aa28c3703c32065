#pragma once
// The product family's boards on SPI port 0: detection, stored board
// configurations, and the family's configuration datagrams on the MultiSync
// port.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class SPIUtils;
class NRPLoggerInstance;

// Every SPI frame a family board takes or answers, whatever it carries.
constexpr int TARVEL_FRAME_SIZE = 32774;
// A frame of channel data starts with this header; its channels follow.
constexpr int TARVEL_HEADER_SIZE = 6;
extern const uint8_t TARVEL_DATA_HEADER[TARVEL_HEADER_SIZE];
// A configuration the board accepts: a whole configuration frame image.
constexpr int TARVEL_CONFIG_SIZE = 1024;
// The most of a configuration file read or written.
constexpr int TARVEL_MAX_CONFIG_FILE = 2048;

// The shared handle on SPI port 0, or null. Made by detection or the
// daughterboard output and replaced when the board needs another clock.
extern SPIUtils* tarvelSpi;

// Replaces `tarvelSpi` by a handle on SPI port 0 at `speed` Hz; on failure
// it is left null and false returned.
bool OpenTarvelSpi(int speed);

// Sends one TARVEL_FRAME_SIZE frame over `tarvelSpi`; the board's answer
// replaces its bytes. False (with an error on `logger`) when there is no
// handle or the transfer fell short.
bool TarvelSendFrame(uint8_t* frame, NRPLoggerInstance& logger);

// Probes SPI port 0 for a family board; with a non-zero `configure` also sets
// the board's SPI clock and sends its stored configuration. 1 when a board
// answered, else 0.
int DetectTarvelHardware(int configure);

// Sends the stored configuration `file` (a name in the media directory's
// config folder) to the board twice; 0, or -1 on failure.
int TarvelConfigureHardware(const std::string& file);

// The first TARVEL_MAX_CONFIG_FILE bytes of the configuration `file` into
// `buffer` (that size): the bytes read, or -1.
int TarvelReadConfig(const std::string& file, uint8_t* buffer);
// Writes at most TARVEL_MAX_CONFIG_FILE bytes of `data` as the configuration
// `file` with permission bits `mode`: the bytes written, or -1.
int TarvelWriteConfig(const std::string& file, const uint8_t* data, int length, mode_t mode = 0664);

// Channel data from the network for the board's channels from `offset`:
// sent to the board when the daughterboard output is enabled and it fits the
// frame, and shown briefly through the channel buffer. Channel output pauses
// for it, so while a sequence plays or network data is bridged the show keeps
// the outputs and the data is dropped. `length`, or -1.
int TarvelPassThroughData(int offset, const uint8_t* data, int length);

// Accepted datagrams wait for the unit's worker thread in a queue of this
// many; more are dropped.
constexpr size_t TARVEL_QUEUED_REQUESTS = 8;

// A datagram of the family's configuration protocol (first byte 0x55 or 0xCC)
// that arrived on `socket` from `sender` at the local address `local` (0 when
// unknown); only `length` bytes of `data` are the datagram. Only senders on
// the subnet of the arrival interface are served: the protocol rewrites board
// configurations and stops shows. A request is checked here and carried out
// in order on the unit's worker thread, which answers through `socket`: the
// board's transfers and the pauses around them never hold up the caller.
void ProcessTarvelPacket(int socket, const sockaddr_in& sender, in_addr_t local, const uint8_t* data,
                         size_t length);

// Ends the worker thread, dropping the requests still waiting. Called before
// the sequence and the MultiSync socket go; a later request starts it again.
void StopTarvelWorker();
