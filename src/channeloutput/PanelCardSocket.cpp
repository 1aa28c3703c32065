/*
 * Sends ready-made Ethernet frames out of one named network interface through a raw packet socket.
 * Open creates the socket, looks up the interface's index and fills the link address that Bind and
 * Send then share; it must succeed before either is used. ReadHardwareAddress asks the kernel
 * again by the name Open has stored. The object owns the descriptor and closes it when destroyed,
 * while ParseMacAddress stands apart and turns text into the address Open takes.
 */
#include "channeloutput/PanelCardSocket.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

// The cards ignore the protocol; this is the value they have always seen.
constexpr int CARD_PROTOCOL = 255;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // Through unsigned char because tolower is undefined for negative values other than EOF, which
    // a signed char can hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The request the interface ioctls take, with the name copied in; the
// caller has checked its length.
ifreq requestFor(const std::string& name) {
    // The zero fill also ends the name: at most 15 characters are copied into the 16-byte field.
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    return request;
}

} // namespace

// `mac` is written only once the whole text has passed, so a failure leaves the caller's value
// alone.
bool ParseMacAddress(const std::string& text, MacAddress& mac) {
    MacAddress parsed{};
    size_t field = 0;
    size_t digits = 0;
    for (char c : text) {
        if (c == ':') {
            // Refuses an empty field, as in "02::01", and a colon that would open a seventh field,
            // before `field` can index past the array.
            if (digits == 0 || ++field >= parsed.size())
                return false;
            digits = 0;
            continue;
        }
        int value = hexDigit(c);
        // The limit of two digits keeps a field at 255 or less: "a5" gives 10, then 10 × 16 + 5 =
        // 165.
        if (value < 0 || ++digits > 2)
            return false;
        parsed[field] = static_cast<uint8_t>(parsed[field] * 16 + value);
    }
    // Catches what the loop cannot: too few fields, empty text, or a colon at the end.
    if (field != parsed.size() - 1 || digits == 0)
        return false;
    mac = parsed;
    return true;
}

PanelCardSocket::~PanelCardSocket() {
    if (m_fd >= 0)
        close(m_fd);
}

bool PanelCardSocket::Open(const std::string& interfaceName, const MacAddress& destination, const char* interfaceWord) {
    // Has to come before requestFor, which copies the name without a bound of its own.
    if (interfaceName.empty() || interfaceName.size() > MAX_INTERFACE_NAME) {
        LogErr(LOG_CHANNELOUT, "Interface name '%s' must be 1 to %zu characters long\n", interfaceName.c_str(),
               MAX_INTERFACE_NAME);
        return false;
    }
    m_interface = interfaceName;
    // Stored in the member at once, so the destructor closes the socket even if a later step
    // fails. SOCK_CLOEXEC keeps it out of programs this process executes.
    m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, CARD_PROTOCOL);
    if (m_fd < 0) {
        LogErr(LOG_CHANNELOUT, "Error creating raw socket: %s\n", strerror(errno));
        return false;
    }
    ifreq request = requestFor(interfaceName);
    // Packet sockets address an interface by index, not by name.
    if (ioctl(m_fd, SIOCGIFINDEX, &request) < 0) {
        LogErr(LOG_CHANNELOUT, "Error getting index of %s %s: %s\n", interfaceName.c_str(), interfaceWord,
               strerror(errno));
        return false;
    }
    m_address = {};
    m_address.sll_family = AF_PACKET;
    m_address.sll_ifindex = request.ifr_ifindex;
    m_address.sll_halen = destination.size();
    std::memcpy(m_address.sll_addr, destination.data(), destination.size());
    return true;
}

bool PanelCardSocket::Bind() {
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address)) < 0) {
        LogErr(LOG_CHANNELOUT, "bind() failed\n");
        return false;
    }
    return true;
}

bool PanelCardSocket::ReadHardwareAddress(MacAddress& mac) const {
    ifreq request = requestFor(m_interface);
    // Only an Ethernet type vouches for a six-byte MAC here; loopback, for one, reports another
    // type and gives false.
    if (ioctl(m_fd, SIOCGIFHWADDR, &request) < 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return false;
    std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
    return true;
}

// SOCK_RAW adds no link header, so `frame` must begin with its own Ethernet header. Failures are
// not logged here: the caller gets -1 and errno.
ssize_t PanelCardSocket::Send(const void* frame, size_t length) const {
    return sendto(m_fd, frame, length, 0, reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address));
}
