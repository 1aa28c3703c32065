#pragma once
// The raw packet socket that LED-panel receiver cards are driven through on
// a spare Ethernet port, and the Ethernet addresses around it.

#include <linux/if_packet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using MacAddress = std::array<uint8_t, 6>;

// Six hexadecimal fields of one or two digits separated by ':', as
// "02:00:00:00:00:01"; false for anything else.
bool ParseMacAddress(const std::string& text, MacAddress& mac);

class PanelCardSocket {
public:
    // Interface names are at most this long (the kernel's request holds
    // them with a terminator).
    static constexpr size_t MAX_INTERFACE_NAME = 15;

    PanelCardSocket() = default;
    ~PanelCardSocket();
    PanelCardSocket(const PanelCardSocket&) = delete;
    PanelCardSocket& operator=(const PanelCardSocket&) = delete;

    // Opens a raw packet socket (protocol 255) for `interfaceName` and
    // fills the link address frames go to. False with an error line: a
    // name that is too long, a socket failure, or a missing interface,
    // logged as "Error getting index of <name> <interfaceWord>: <reason>".
    bool Open(const std::string& interfaceName, const MacAddress& destination, const char* interfaceWord);
    // Binds the socket to the link address; false with "bind() failed".
    bool Bind();
    // The interface's own hardware address; false when it has none.
    bool ReadHardwareAddress(MacAddress& mac) const;
    // One frame to the link address; what sendto returns.
    ssize_t Send(const void* frame, size_t length) const;

    int fd() const { return m_fd; }
    const std::string& interfaceName() const { return m_interface; }

private:
    int m_fd = -1;
    std::string m_interface;
    sockaddr_ll m_address{};
};
